/*
 * Keeps one authenticated QUIC connection to the node and replaces it when opening a stream on it
 * fails. GetStreamWithRetry reads the active connection and its version under mu. On failure it
 * claims a reconnect keyed by that version, so that one caller rebuilds the connection while the
 * others wait on reconnectChan or wait out the spacing. doReconnect closes the old connection,
 * dials a new one, authenticates it, picks a congestion controller, and installs it under a new
 * version. Close sets closed_, closes the active connection and any pending one, and wakes the
 * waiters; doReconnect checks closed_ before installing, so a connection that finishes after Close
 * is closed rather than kept.
 */
#include "sdk2/tunnel/connection_manager.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "extras/congestion-core/congestion/utils/utils.h"
#include "internal/cipher/quic_cipher.h"
#include "internal/protocol/message.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/logger/logger.h"
#include "pkg/tcp.h"
#include "quic/connection.h"
#include "quic_controller_slot.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::tunnel {
namespace {

// The name the node's certificate must carry: the host in front of the port, or the whole text
// when it names no port.
std::string ServerName(const std::string& server) {
  // For example, "node:443" gives "node".
  if (auto split = SplitHostPort(server)) return split->first;
  return server;
}

Error EndedError(const ContextPtr& ctx) {
  // The context's own error, or a cancellation error when it gives none.
  if (auto e = ctx->Err()) return *e;
  return Context::CanceledError();
}

// Waits until one of two signals fires; true when the second did. Each calls back into a
// signal of the wait's own, so neither is polled.
bool WaitEither(Signal& first, const Signal& second_in) {
  // A context hands out its signal read-only; listening changes only the callbacks.
  Signal& second = const_cast<Signal&>(second_in);
  // Shared, so a callback that fires after this function returns still finds a live signal.
  auto woken = std::make_shared<Signal>();
  const auto a = first.OnFire([woken] { woken->Fire(); });
  const auto b = second.OnFire([woken] { woken->Fire(); });
  woken->Wait();
  if (a != 0) first.Remove(a);
  if (b != 0) second.Remove(b);
  // True whenever the second signal fired, even if the first fired too.
  return second.Fired();
}

}  // namespace

// With no clock in the options, the steady reconnect clock is used.
ConnectionManager::ConnectionManager(std::shared_ptr<const QuicTunnelV2Config> config_in,
                                     ContextPtr ctx_in, ConnectionManagerOptions options)
    : config(std::move(config_in)),
      ctx(std::move(ctx_in)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SteadyReconnectClock()) {
  // Far enough back that the first attempt is not held back.
  lastReconnect = clock_->Now() - std::chrono::seconds(10);
}

std::unique_ptr<ConnectionManager> NewConnectionManager(
    std::shared_ptr<const QuicTunnelV2Config> config, ContextPtr ctx,
    ConnectionManagerOptions options) {
  return std::make_unique<ConnectionManager>(std::move(config), std::move(ctx), std::move(options));
}

Result<std::shared_ptr<TunnelConnection>> ConnectionManager::createNewConnection() {
  quic::Options o;
  o.alpn = {"h3", "h2", "http/1.1"};
  o.server_name = ServerName(config->Server);
  o.extra_trust_anchor_pems = options_.extra_root_pems;
  o.idle_timeout = config->MaxIdleTimeout;
  // The transport's handshake timeout is replaced only when the options give one.
  if (options_.handshake_timeout) o.handshake_timeout = *options_.handshake_timeout;
  o.keep_alive_period = config->KeepAlivePeriod;
  o.initial_stream_receive_window = config->InitialStreamReceiveWindow;
  o.max_stream_receive_window = config->MaxStreamReceiveWindow;
  o.initial_connection_receive_window = config->InitialConnectionReceiveWindow;
  o.max_connection_receive_window = config->MaxConnectionReceiveWindow;
  // A stream keeps what it sent until the node acknowledges it, so its send buffer bounds its
  // data in flight: 4 MiB, the kernel's largest TCP send buffer, lets one relayed connection
  // fill a long fat path as a direct one would.
  o.stream_send_buffer = 4 * 1024 * 1024;
  // A limit of zero or less becomes 0.
  o.max_incoming_streams =
      config->MaxIncomingStreams > 0 ? static_cast<std::uint64_t>(config->MaxIncomingStreams) : 0;

  if (config->ObfuscationKey.empty()) {
    auto remote = quic::UdpAddress::Resolve(config->Server);
    if (!remote) return WrapFail("QUIC dial failed: ", remote.error());
    auto conn = quic::Dial(*remote, o, ctx);
    if (!conn) return WrapFail("QUIC dial failed: ", conn.error());
    return std::make_shared<TunnelConnection>(std::move(*conn), nullptr);
  }

  auto remote = quic::UdpAddress::Resolve(config->Server);
  if (!remote) return WrapFail("resolve server address failed: ", remote.error());
  // ":0": every local address of the node's family, a port of the system's choice.
  const std::string local_ip = remote->storage.ss_family == AF_INET6 ? "::" : "0.0.0.0";
  // The local address is only checked here; the socket is bound from the text below.
  if (auto local = quic::UdpAddress::FromIpPort(local_ip, 0); !local) {
    return WrapFail("resolve local address failed: ", local.error());
  }
  auto socket = quic::UdpSocket::Bind(local_ip, 0);
  if (!socket) return WrapFail("listen UDP failed: ", socket.error());
  std::shared_ptr<quic::DatagramSocket> wrapped =
      cipher::NewQuicCipherConn(std::move(*socket), config->ObfuscationKey);
  auto conn = quic::Dial(wrapped, *remote, o, ctx);
  if (!conn) {
    // The dial failed and no connection owns the wrapped socket, so it is closed here.
    wrapped->Close();
    return WrapFail("QUIC dial with obfuscation failed: ", conn.error());
  }
  return std::make_shared<TunnelConnection>(std::move(*conn), std::move(wrapped));
}

void ConnectionManager::applyCongestionControl(TunnelConnection* conn) {
  if (conn == nullptr) return;
  QuicControllerSlot slot(conn->Conn());
  // A positive SendBps tries the fixed-rate controller first; with no rate, or when that
  // controller cannot be set up, BBR is used.
  if (config->SendBps > 0) {
    congestion::fixedrate::FixedRateOptions fixed;
    fixed.debug = options_.congestion_debug;
    if (auto st = congestion::UseFixedRate(slot, config->SendBps, std::move(fixed)); st) {
      {
        std::unique_lock lock(mu);
        // Written under mu because CongestionControllerName reads it from other threads.
        controller_ = "fixedrate";
      }
      if (config->Debug) {
        logger::StdPrintln(fmt::format("🎯 重连后应用FixedRate拥塞控制: {} bps", config->SendBps));
      }
      return;
    } else {
      // A rate the controller cannot run would leave the transport's stand-in controller; BBR
      // is the better fallback.
      logger::StdPrintln(st.error().Text());
    }
  }
  congestion::bbr::BbrOptions bbr;
  bbr.debug = options_.congestion_debug;
  congestion::UseBBR(slot, std::move(bbr));
  {
    std::unique_lock lock(mu);
    controller_ = "bbr";
  }
  if (config->Debug) logger::StdPrintln("🎯 重连后应用BBR拥塞控制");
}

Status ConnectionManager::authenticate(TunnelConnection& conn) {
  // auth_ctx limits the whole exchange, from opening the stream to reading the answer, to
  // auth_timeout.
  auto auth_ctx = Context::WithTimeout(ctx, options_.auth_timeout);
  auto opened = conn.OpenStreamSync(auth_ctx);
  if (!opened) return WrapFail("open auth stream failed: ", opened.error());
  std::shared_ptr<quic::Stream> stream = std::move(*opened);
  // Our side of the exchange ends with it, whatever the outcome.
  struct EndSending {
    // Closes our sending side on every return after the stream is opened.
    quic::Stream& s;
    ~EndSending() { (void)s.CloseWrite(); }
  } end_sending{*stream};
  // A context with no deadline puts no time limit on the stream.
  const Clock::time_point deadline = auth_ctx->Deadline().value_or(Clock::time_point::max());
  stream->SetReadDeadline(deadline);
  stream->SetWriteDeadline(deadline);

  const socks5_protocol::AuthRequest req =
      protocol::NewAuthRequest(config->Token, "quic-v2-client");
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    return WrapFail("marshal auth request failed: ", Error("cannot encode the auth request"));
  }
  if (auto st = protocol::WriteMessage(*stream, bytes); !st) {
    return WrapFail("send auth request failed: ", st.error());
  }
  auto answer = protocol::ReadMessage(*stream);
  if (!answer) {
    const auto ended = auth_ctx->Err();
    // A timeout, whether seen by the read or by the context, is reported as "auth timeout" with
    // kind kTimeout; any other read error is wrapped.
    if (answer.error().IsTimeout() || (ended && ended->IsTimeout())) {
      event::TriggerEvent("tunnel_auth_failed", "auth timeout");
      return Fail("认证响应超时", Error::Kind::kTimeout);
    }
    return WrapFail("read auth response failed: ", answer.error());
  }
  socks5_protocol::AuthResponse res;
  if (!res.ParseFromString(*answer)) {
    return WrapFail("unmarshal auth response failed: ",
                    Error("cannot parse invalid wire-format data"));
  }
  // Any status other than success raises "tunnel_auth_error" with the node's message.
  if (res.status() != socks5_protocol::AUTH_SUCCESS) {
    event::TriggerEvent("tunnel_auth_error", res.message());
    return Failf("authentication failed: {}", res.message());
  }
  event::TriggerEvent("tunnel_auth_success", "auth success: " + res.message());
  if (config->Debug) logger::StdPrintln(fmt::format("✅ 认证成功: {}", res.message()));
  return Ok();
}

Status ConnectionManager::doReconnect() {
  // Run as a lambda so that finishReconnect follows every return, successful or not.
  auto result = [&]() -> Status {
    std::shared_ptr<TunnelConnection> old;
    {
      std::unique_lock lock(mu);
      // Taken out under the lock, so no caller is handed the old connection during the rebuild.
      old = std::move(activeConn);
    }
    // Closed outside the lock: the close waits briefly until it is on the wire.
    if (old) old->CloseWithError(0, "reconnect");
    old.reset();

    auto made = createNewConnection();
    if (!made) {
      event::TriggerEvent("tunnel_error", "reconnect failed: " + made.error().Text());
      return WrapFail("create new connection failed: ", made.error());
    }
    std::shared_ptr<TunnelConnection> conn = std::move(*made);
    bool closed_already = false;
    {
      std::unique_lock lock(mu);
      // Published so Close can reach a connection that is still authenticating. If Close ran
      // before this, it could not see the connection, so it is closed below.
      pending_ = conn;
      closed_already = closed_;
    }
    if (closed_already) conn->CloseWithError(0, "close");

    Status auth = authenticate(*conn);
    {
      std::unique_lock lock(mu);
      // Cleared whatever the outcome, so Close no longer reaches this connection through pending_.
      pending_.reset();
    }
    if (!auth) {
      conn->CloseWithError(0, "auth failed");
      event::TriggerEvent("tunnel_auth_failed", "reconnect auth failed: " + auth.error().Text());
      return WrapFail("authentication failed: ", auth.error());
    }

    applyCongestionControl(conn.get());

    std::int64_t version = 0;
    bool installed = false;
    {
      std::unique_lock lock(mu);
      // A tunnel stopped while this connection was being made must not keep it alive.
      if (!closed_ && !ctx->Ended()) {
        activeConn = conn;
        // The new version turns any claim still keyed to an older one into kReplaced.
        version = ++connVersion;
        installed = true;
      }
    }
    if (!installed) {
      conn->CloseWithError(0, "close");
      // The caller learns why: the context's error, or a cancellation error.
      return std::unexpected(EndedError(ctx));
    }
    event::TriggerEvent("tunnel_reconnected", "reconnected successfully");
    if (config->Debug) logger::StdPrintln(fmt::format("🔄 QUIC重连成功，新版本: {}", version));
    return Ok();
  }();
  finishReconnect();
  return result;
}

void ConnectionManager::finishReconnect() {
  std::shared_ptr<Signal> chan;
  {
    std::unique_lock lock(mu);
    reconnecting = false;
    // The signal is taken under the lock and fired outside it, waking every waiter.
    chan = std::move(reconnectChan);
    // The spacing counts from the end of an attempt, whether it succeeded or failed.
    lastReconnect = clock_->Now();
  }
  if (chan) chan->Fire();
}

ConnectionManager::Claim ConnectionManager::claimReconnect(std::int64_t version) {
  std::unique_lock lock(mu);
  // Example: a caller that read version 3 after someone else installed version 4 gets kReplaced
  // and loops to use the newer connection instead of tearing it down.
  if (connVersion > version) return Claim::kReplaced;
  if (reconnecting) return Claim::kUnderWay;
  if (clock_->Now() - lastReconnect < kReconnectSpacing) return Claim::kTooSoon;
  reconnecting = true;
  // Each reconnect gets a fresh signal, which finishReconnect or Close fires.
  reconnectChan = std::make_shared<Signal>();
  return Claim::kClaimed;
}

bool ConnectionManager::tryStartReconnect(std::int64_t version) {
  // True only for the caller that won the claim.
  return claimReconnect(version) == Claim::kClaimed;
}

bool ConnectionManager::waitForReconnect(const ContextPtr& caller) {
  std::shared_ptr<Signal> chan;
  {
    std::shared_lock lock(mu);
    chan = reconnectChan;
  }
  // No signal means no reconnect is under way; the caller just looks again.
  if (!chan) return false;
  {
    std::unique_lock lock(mu);
    // Counts the callers that are waiting; WaitingForReconnect reports it.
    ++waiting_;
  }
  // Gives up only when the caller ended and the reconnect signal has not fired; if both happened,
  // the caller loops once more.
  const bool ended = WaitEither(*chan, caller->Done()) && !chan->Fired();
  {
    std::unique_lock lock(mu);
    --waiting_;
  }
  return ended;
}

Result<std::shared_ptr<quic::Stream>> ConnectionManager::GetStreamWithRetry(
    const ContextPtr& caller) {
  for (;;) {
    // Checked on every pass, so a caller that has ended stops retrying.
    if (caller->Ended()) return std::unexpected(EndedError(caller));
    std::shared_ptr<TunnelConnection> conn;
    std::int64_t version = 0;
    bool under_way = false;
    {
      std::shared_lock lock(mu);
      // Once closed, every caller gets kClosed instead of a new connection.
      if (closed_) return Fail("connection manager closed", Error::Kind::kClosed);
      conn = activeConn;
      version = connVersion;
      under_way = reconnecting;
    }
    // A reconnect is already being made: wait for it, then look again.
    if (under_way) {
      if (waitForReconnect(caller)) return std::unexpected(EndedError(caller));
      continue;
    }
    if (conn) {
      auto stream = conn->OpenStreamSync(caller);
      if (stream) return stream;
      // The caller's own wait ran out (at the node's stream limit, say): that says nothing bad
      // about the connection, which stays; a dead one is replaced by the next caller.
      if (caller->Ended()) return std::unexpected(EndedError(caller));
    }
    switch (claimReconnect(version)) {
      case Claim::kClaimed:
        // A failed reconnect is returned to the caller that made it; callers waiting on it loop
        // and may try again once the spacing allows.
        if (auto st = doReconnect(); !st) return std::unexpected(st.error());
        break;
      case Claim::kUnderWay:
        if (waitForReconnect(caller)) return std::unexpected(EndedError(caller));
        break;
      // A newer connection is already installed; the next pass uses it.
      case Claim::kReplaced:
        break;
      case Claim::kTooSoon: {
        Clock::time_point until;
        {
          std::shared_lock lock(mu);
          until = lastReconnect + kReconnectSpacing;
        }
        // Held back by the spacing: wait it out rather than spin.
        if (clock_->WaitUntil(caller, until)) return std::unexpected(EndedError(caller));
        break;
      }
    }
  }
}

void ConnectionManager::Close() {
  std::shared_ptr<TunnelConnection> conn;
  std::shared_ptr<TunnelConnection> pending;
  std::shared_ptr<Signal> chan;
  {
    std::unique_lock lock(mu);
    closed_ = true;
    conn = std::move(activeConn);
    // Copied, not moved: doReconnect clears pending_ itself.
    pending = pending_;
    chan = std::move(reconnectChan);
  }
  if (conn) conn->CloseWithError(0, "close");
  if (pending) pending->CloseWithError(0, "close");
  // Wakes the waiters, which loop and then find closed_ set.
  if (chan) chan->Fire();
}

std::int64_t ConnectionManager::ConnVersion() const {
  std::shared_lock lock(mu);
  return connVersion;
}

bool ConnectionManager::Connected() const {
  std::shared_lock lock(mu);
  // A connection that is held but has ended does not count as connected.
  return activeConn && !activeConn->Ended();
}

std::string ConnectionManager::CongestionControllerName() const {
  std::shared_lock lock(mu);
  return controller_;
}

int ConnectionManager::WaitingForReconnect() const {
  std::shared_lock lock(mu);
  return waiting_;
}

}  // namespace tunnelcore::tunnel
