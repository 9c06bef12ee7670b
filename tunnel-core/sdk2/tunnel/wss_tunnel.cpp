/*
 * Opens WebSocket tunnels to a node. Each connection is dialed fresh, authenticated with a
 * serialized AuthRequest sent as a text message, and answered by one data message read under the
 * answer timeout. Start only checks that dialing and authentication work, then closes that
 * WebSocket. Connect repeats the dial and authentication, sends a ConnectRequest, and on success
 * hands out the open WebSocket wrapped in a WssStream. Forward relays bytes between a local
 * connection and such a stream, counting both directions. Failures while dialing, authenticating
 * and connecting fire a named event before the error is returned.
 */
#include "sdk2/tunnel/wss_tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/websocket/dialer.h"
#include "pkg/websocket/url.h"
#include "relay.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"
#include "wss_stream.h"

namespace tunnelcore::tunnel {
namespace {

using websocket::MessageType;
using websocket::WebSocket;

// Answers during authentication and connect are small; anything bigger is refused.
constexpr std::size_t kAnswerLimit = 1 << 20;

// Whole seconds print as seconds and anything else as milliseconds: 5000 ms gives "5s", and 1500
// ms gives "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Reads the node's next data message within the answer timeout; a node that stays silent gets
// an error of ours instead of an endless wait.
Result<std::string> ReadAnswer(WebSocket& ws, std::chrono::milliseconds timeout) {
  // The deadline covers only this one read and is lifted afterwards, so a WssStream that later
  // reads from the same connection is not bound by it.
  ws.NetConn().SetReadDeadline(Clock::now() + timeout);
  auto message = ws.ReadMessage(kAnswerLimit);
  ws.NetConn().SetReadDeadline(Clock::time_point::max());
  if (!message) {
    // Only a timeout is rewritten into our own message; any other read error, including a close
    // from the node, passes through unchanged.
    if (message.error().IsTimeout()) {
      return Fail(fmt::format("no answer from the server within {}", FormatDuration(timeout)),
                  Error::Kind::kTimeout);
    }
    return std::unexpected(message.error());
  }
  // Only the payload member of the pair is kept; the other member is ignored.
  return std::move(message->second);
}

// A WebSocket we give up on is closed properly rather than left to the node's timeouts.
void CloseNormally(WebSocket& ws) {
  (void)ws.WriteClose(websocket::kCloseNormal);
  ws.Close();
}

// Counts success as clean, and otherwise only an error whose close code is normal or going away;
// an error carrying neither code is not clean.
bool Clean(const Status& st) {
  if (st) return true;
  auto code = websocket::CloseCodeOf(st.error());
  return code == websocket::kCloseNormal || code == websocket::kCloseGoingAway;
}

}  // namespace

WssTunnel::WssTunnel(std::string server_in, std::string token_in, std::string scheme_in,
                     std::shared_ptr<const TlsClientContext> tls,
                     std::chrono::milliseconds answer_timeout)
    : server(std::move(server_in)),
      token(std::move(token_in)),
      scheme(std::move(scheme_in)),
      tls_(std::move(tls)),
      answer_timeout_(answer_timeout) {}

// Validates the URL before anything is dialed: only ws and wss with a non-empty host get through.
// For wss one TLS context is built here, naming the URL's host for verification and adding any
// extra roots from the options; for ws the context stays null.
Result<std::shared_ptr<WssTunnel>> NewWssTunnel(const std::string& server_url,
                                                const std::string& token,
                                                const WssTunnelOptions& options) {
  auto url = websocket::ParseUrl(server_url);
  if (!url) return WrapFail("invalid server URL: ", url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return Fail("unsupported protocol: " + url->scheme);
  }
  if (url->host.empty()) return Fail("invalid server URL: missing host");
  std::shared_ptr<const TlsClientContext> tls;
  if (url->scheme == "wss") {
    TlsClientConfig cfg;
    cfg.server_name = url->host;
    cfg.extra_root_pems = options.extra_root_pems;
    auto made = TlsClientContext::Make(std::move(cfg));
    if (!made) return std::unexpected(made.error());
    tls = *made;
  }
  // Only host and port of the URL are kept, and any path in it is dropped, because StartServeer
  // always dials "/".
  return std::make_shared<WssTunnel>(url->HostPort(), token, url->scheme, std::move(tls),
                                     options.answer_timeout);
}

// Each call dials a new WebSocket with the fixed dial timeout and the tunnel's TLS context;
// nothing is reused between calls.
Result<std::shared_ptr<WebSocket>> WssTunnel::StartServeer() {
  websocket::DialOptions opts;
  opts.timeout = kDialTimeout;
  opts.tls = tls_;
  auto ws = websocket::Dial(scheme + "://" + server + "/", opts);
  if (!ws) {
    event::TriggerEvent("tunnel_error", "Failed to dial WSS server: " + ws.error().Text());
    return std::unexpected(ws.error());
  }
  return *ws;
}

Status WssTunnel::Authenticate(WebSocket& ws) {
  const socks5_protocol::AuthRequest req = protocol::NewAuthRequest(token, "1");
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    Error err("failed to encode the auth request");
    event::TriggerEvent("tunnel_auth_failed",
                        fmt::format("Failed to marshal auth request: {}", err.Text()));
    return std::unexpected(err);
  }
  // The request travels as a text message, while the answer is read as whatever data message comes
  // next.
  if (auto st = ws.WriteMessage(MessageType::kText, AsBytes(bytes)); !st) {
    event::TriggerEvent("tunnel_auth_failed",
                        fmt::format("Failed to send auth request: {}", st.error().Text()));
    return st;
  }
  auto answer = ReadAnswer(ws, answer_timeout_);
  if (!answer) {
    event::TriggerEvent("tunnel_auth_failed",
                        "Failed to read auth response: " + answer.error().Text());
    return std::unexpected(answer.error());
  }
  socks5_protocol::AuthResponse res;
  if (!res.ParseFromString(*answer)) {
    event::TriggerEvent("tunnel_auth_failed", "auth parse failed");
    return Fail("failed to decode the auth response");
  }
  // A response that parses but carries any status other than success is refused, with the node's
  // own message as the error text.
  if (res.status() != socks5_protocol::AUTH_SUCCESS) {
    event::TriggerEvent("tunnel_auth_error", res.message());
    return Fail(res.message());
  }
  event::TriggerEvent("tunnel_auth_success", "Authentication successful");
  return Ok();
}

// Start is only a probe: the WebSocket it dials is never kept, so no tunnel connection stays open
// after it returns.
Status WssTunnel::Start() {
  auto ws = StartServeer();
  if (!ws) {
    event::TriggerEvent("tunnel_error", "Failed to start server: " + ws.error().Text());
    return std::unexpected(ws.error());
  }
  Status st = Authenticate(**ws);
  // Closed before the result is checked, so success and failure alike leave no WebSocket behind.
  CloseNormally(**ws);
  if (!st) return st;
  event::TriggerEvent("tunnel_connected", "wss tunnel connected successfully");
  return Ok();
}

// Each target gets its own WebSocket: dial, authenticate, send a ConnectRequest as text, and read
// one answer. The WebSocket becomes the returned stream only when that answer reports success;
// until then the fail lambda closes it on every error path.
Result<StreamHandle> WssTunnel::Connect(protocol::AddressType address_type,
                                        const std::string& address, std::uint32_t port) {
  auto dialed = StartServeer();
  if (!dialed) {
    event::TriggerEvent("tunnel_error", "Failed to start server: " + dialed.error().Text());
    return std::unexpected(dialed.error());
  }
  std::shared_ptr<WebSocket> ws = *dialed;
  // Captures ws by reference, so it is usable only once ws is set; it sends a normal close and
  // closes the WebSocket before returning the error.
  auto fail = [&](const Error& err) -> Result<StreamHandle> {
    CloseNormally(*ws);
    return std::unexpected(err);
  };
  event::TriggerEvent("debug", "Start auth: " + ws->RemoteAddress());
  if (auto st = Authenticate(*ws); !st) {
    // Authenticate has already fired its own failure event; this second event is fired on top of
    // it.
    event::TriggerEvent("tunnel_auth_failed", "auth failed: " + st.error().Text());
    return fail(st.error());
  }
  event::TriggerEvent("debug", fmt::format("Requesting connection to {}:{}", address, port));

  const socks5_protocol::ConnectRequest req =
      protocol::NewConnectRequest(address_type, address, port);
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    Error err("failed to encode the connect request");
    event::TriggerEvent("tunnel_error",
                        fmt::format("Failed to marshal connect request: {}", err.Text()));
    return fail(err);
  }
  if (auto st = ws->WriteMessage(MessageType::kText, AsBytes(bytes)); !st) {
    event::TriggerEvent("tunnel_error",
                        fmt::format("Failed to send connect request: {}", st.error().Text()));
    return fail(st.error());
  }
  auto answer = ReadAnswer(*ws, answer_timeout_);
  if (!answer) {
    event::TriggerEvent("tunnel_error",
                        "Failed to read connect response: " + answer.error().Text());
    return fail(answer.error());
  }
  socks5_protocol::ConnectResponse res;
  if (!res.ParseFromString(*answer)) {
    Error err("failed to decode the connect response");
    event::TriggerEvent("tunnel_error",
                        fmt::format("Failed to unmarshal connect response: {}", err.Text()));
    return fail(err);
  }
  // The node's error text becomes the text of the returned error.
  if (!res.success()) {
    event::TriggerEvent("tunnel_error", fmt::format("connect failed: {}", res.error()));
    return fail(Error(res.error()));
  }
  // The core's live tasks: the busy workers of both pools, this caller among them.
  const std::size_t tasks =
      std::max<std::size_t>(1, pool::Pool().Running() + pool::RelayHalves().Running());
  // The count only feeds this debug event; taking the max with 1 keeps it at least 1 when both
  // pools report no running workers.
  event::TriggerEvent("debug", fmt::format("connect success corotine number:{}", tasks));
  return StreamHandle(std::make_shared<WssStream>(ws));
}

// Only a WssStream, as made by Connect, can be forwarded; any other StreamHandle is refused before
// a byte moves. The relay's First result is what Forward returns.
Status WssTunnel::Forward(std::shared_ptr<Conn> local, StreamHandle stream) {
  auto wss = std::dynamic_pointer_cast<WssStream>(stream);
  if (!wss) {
    event::TriggerEvent("tunnel_error", "invalid stream type");
    return Fail("invalid stream type");
  }
  event::TriggerEvent("debug", "Starting data forwarding");
  // The node's close ends only our download; the upload half sends our close when the local
  // application has finished, so its last bytes are not cut off.
  wss->WebSocket()->SetEchoClose(false);
  // The counters are taken by the address of the same two objects, so every Forward call adds to
  // the same upload and download totals.
  RelayPolicy policy;
  policy.upload_counter = &UploadBytes;
  policy.download_counter = &DownloadBytes;
  // A normal or going-away close is the node's orderly end; without a close frame, or with any
  // other code, the download was cut off.
  policy.orderly_end = [](const Error& e) { return Clean(std::unexpected(e)); };
  return Relay(local, wss, std::move(policy)).First();
}

nlohmann::json WssTunnel::GetStats() {
  return nlohmann::json{{"type", GetType()}, {"server", server}, {"scheme", scheme}};
}

std::string WssTunnel::GetType() { return "wss"; }

// Stop only clears the global tunnel; nothing here closes a WebSocket or an open stream.
void WssTunnel::Stop() { SetGlobalTunnel(nullptr); }

}  // namespace tunnelcore::tunnel
