#include "testnode/ws_node.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>

#include "buffer_queue.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/tls/tls_conn.h"
#include "pkg/websocket/handshake.h"
#include "testing/test_ca.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::Error;
using tunnelcore::IoResult;
using tunnelcore::Result;
using tunnelcore::websocket::MessageType;
using tunnelcore::websocket::WebSocket;

constexpr std::size_t kRequestLimit = 1 << 20;
// The client's bytes on their way to the target: at most this many buffers, queued or being
// written; once all are, the node reads no more from the client.
constexpr std::size_t kUploadBuffers = 8;
constexpr std::size_t kUploadBufferSize = 64 * 1024;

// Targets are dialled on loopback only, whatever a client asks for.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

WsNode::WsNode(WsNodeOptions options) : options_(std::move(options)) {}

std::string WsNode::CaPem() { return testing_fixtures::SharedTestCa().CertPem(); }

Result<std::unique_ptr<WsNode>> WsNode::Start(WsNodeOptions options) {
  std::unique_ptr<WsNode> node(new WsNode(std::move(options)));
  if (node->options_.tls) {
    static const auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
    const bool own = !node->options_.cert_pem.empty();
    auto ctx = tunnelcore::TlsServerContext::Make(own ? node->options_.cert_pem : pair.cert_pem,
                                                  own ? node->options_.key_pem : pair.key_pem);
    if (!ctx) return std::unexpected(ctx.error());
    node->tls_ = *ctx;
  }
  auto listener = tunnelcore::TcpListener::Listen("127.0.0.1", node->options_.port);
  if (!listener) return std::unexpected(listener.error());
  node->listener_ = std::move(*listener);
  node->accept_thread_ = std::thread([n = node.get()] { n->AcceptLoop(); });
  return node;
}

WsNode::~WsNode() { Stop(); }

std::string WsNode::Url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "wss" : "ws", Port());
}

std::vector<WsSeen> WsNode::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool WsNode::WaitEnded(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

void WsNode::Record(std::size_t index, const std::function<void(WsSeen&)>& update) {
  std::lock_guard lock(mu_);
  update(seen_[index]);
}

void WsNode::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& c : open_) c->Close();
  }
  listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void WsNode::Kill() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(open_);
  }
  for (auto& c : open) c->Close();
}

void WsNode::AcceptLoop() {
  for (;;) {
    auto raw = listener_->Accept();
    if (!raw) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      (*raw)->Close();
      return;
    }
    open_.push_back(*raw);
    const std::size_t index = seen_.size();
    seen_.emplace_back();
    workers_.emplace_back([this, conn = *raw, index] {
      Serve(conn, index);
      conn->Close();
      std::lock_guard done(mu_);
      ++ended_;
      ended_cv_.notify_all();
    });
  }
}

void WsNode::Serve(std::shared_ptr<tunnelcore::TcpConn> raw, std::size_t index) {
  std::shared_ptr<Conn> conn = raw;
  std::shared_ptr<tunnelcore::TlsConn> session;
  if (tls_) {
    auto established = tunnelcore::TlsConn::Server(raw, tls_, Clock::now() + 10s);
    if (!established) return;
    session = *established;
    conn = session;
  }
  auto upgrade = tunnelcore::websocket::ServerHandshake(*conn);
  if (!upgrade) return;
  Record(index, [&](WsSeen& s) {
    s.target = upgrade->target;
    s.headers = upgrade->headers;
  });
  auto ws =
      std::make_shared<WebSocket>(conn, tunnelcore::websocket::Role::kServer, upgrade->prefetched);
  // Our own close follows the target's end, so the rest of the download still gets through.
  ws->SetEchoClose(false);
  const MessageType answer_type =
      options_.answer_binary ? MessageType::kBinary : MessageType::kText;
  auto answer = [&](const google::protobuf::MessageLite& m) {
    (void)ws->WriteMessage(answer_type, tunnelcore::AsBytes(m.SerializeAsString()));
  };
  auto note_close = [&](const Error& e) {
    auto code = tunnelcore::websocket::CloseCodeOf(e);
    if (code && *code != tunnelcore::websocket::kCloseAbnormal) {
      Record(index, [&](WsSeen& s) { s.client_close_code = code; });
    }
  };

  // Authentication.
  auto auth = ws->ReadMessage(kRequestLimit);
  if (!auth) return note_close(auth.error());
  socks5_protocol::AuthRequest auth_req;
  const bool parsed = auth_req.ParseFromString(auth->second);
  Record(index, [&](WsSeen& s) {
    s.request_types.push_back(auth->first);
    s.token = auth_req.token();
    s.client_id = auth_req.client_id();
    s.version = auth_req.version();
  });
  if (options_.silent_auth) {
    auto end = ws->NextMessage();
    if (!end) note_close(end.error());
    return;
  }
  socks5_protocol::AuthResponse auth_res;
  const bool admitted =
      parsed && !options_.reject_token && auth_req.token() == options_.accepted_token;
  auth_res.set_status(admitted ? socks5_protocol::AUTH_SUCCESS : socks5_protocol::AUTH_FAILED);
  auth_res.set_message(admitted ? "ok" : options_.reject_message);
  auth_res.set_user_id("test-user");
  answer(auth_res);
  if (!admitted) {
    auto end = ws->NextMessage();
    if (!end) note_close(end.error());
    return;
  }

  // The target.
  auto connect = ws->ReadMessage(kRequestLimit);
  if (!connect) {
    note_close(connect.error());  // the client's start-up check ends here
    (void)ws->WriteClose(tunnelcore::websocket::kCloseNormal);
    return;
  }
  socks5_protocol::ConnectRequest connect_req;
  const bool connect_parsed = connect_req.ParseFromString(connect->second);
  Record(index, [&](WsSeen& s) {
    s.request_types.push_back(connect->first);
    s.connect_address = connect_req.address();
    s.connect_port = connect_req.port();
  });
  if (options_.silent_connect) {
    auto end = ws->NextMessage();
    if (!end) note_close(end.error());
    return;
  }
  socks5_protocol::ConnectResponse connect_res;
  std::shared_ptr<tunnelcore::TcpConn> target;
  if (!connect_parsed) {
    connect_res.set_error("bad connect request");
  } else if (options_.connect_refuse) {
    connect_res.set_error(options_.refuse_error);
  } else if (!IsLoopbackHost(connect_req.address()) || connect_req.port() > 65535) {
    connect_res.set_error("target not allowed: " + connect_req.address());
  } else {
    auto dialed = tunnelcore::DialTcp(connect_req.address(),
                                      static_cast<std::uint16_t>(connect_req.port()), 5s);
    if (dialed) {
      target = *dialed;
      connect_res.set_success(true);
    } else {
      connect_res.set_error(dialed.error().Text());
    }
  }
  answer(connect_res);
  if (!target) {
    for (;;) {
      auto next = ws->NextMessage();
      if (!next) return note_close(next.error());
    }
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(target);
  }

  // Relay: target to client on a thread of its own. Client to target on two: one reads and
  // unmasks the client's messages into the upload queue's buffers, this one writes them to the
  // target, so neither waits for the other's work. A target that stops reading fills the queue,
  // and the reads from the client stop with it.
  std::thread down([&] {
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      IoResult r = target->Read(buf);
      if (r.count > 0) {
        auto data = std::span(buf).first(r.count);
        if (options_.inject_text &&
            !ws->WriteMessage(MessageType::kText, tunnelcore::AsBytes("noise"))) {
          break;
        }
        auto st = options_.fragment_size > 0
                      ? ws->WriteFragmented(MessageType::kBinary, data, options_.fragment_size)
                      : ws->WriteMessage(MessageType::kBinary, data);
        if (!st) break;
      }
      if (r.error) break;
    }
    switch (options_.end) {
      case WsEnd::kClose1000:
        (void)ws->WriteClose(tunnelcore::websocket::kCloseNormal);
        break;
      case WsEnd::kClose1001:
        (void)ws->WriteClose(tunnelcore::websocket::kCloseGoingAway);
        break;
      case WsEnd::kAbrupt:
        ws->Close();
        break;
    }
  });
  BufferQueue upload(kUploadBuffers, kUploadBufferSize);
  std::thread up([&] {
    // The payloads of the messages that have arrived together go to the target in one write;
    // what is held is queued before any read that may wait. A read waits for nothing while the
    // WebSocket or the TLS session below it has bytes of the client's in hand.
    auto more_in_hand = [&] { return ws->Buffered() || (session && session->RecordReady()); };
    BufferQueue::Buffer buf = upload.Take();
    std::size_t held = 0;
    auto hand_over = [&] {
      if (held == 0) return true;
      upload.Push(std::move(buf), held);
      held = 0;
      buf = upload.Take();
      return !buf.empty();
    };
    for (bool open = !buf.empty(); open;) {
      auto type = ws->NextMessage();
      if (!type) {
        // After a failed write to the target the reads go on no further than this one.
        if (!upload.Stopped()) note_close(type.error());
        break;
      }
      for (;;) {
        IoResult r = ws->ReadMessagePart(std::span(buf).subspan(held));
        if (*type == MessageType::kBinary) held += r.count;
        if ((held == buf.size() || !more_in_hand()) && !hand_over()) {
          open = false;
          break;
        }
        if (r.error) {
          if (!r.error->IsEndOfData()) open = false;
          break;
        }
      }
    }
    (void)hand_over();
    upload.End();
  });
  bool written = true;
  while (auto filled = upload.Pop()) {
    written = static_cast<bool>(
        tunnelcore::WriteAll(*target, std::span(filled->buffer).first(filled->size)));
    upload.Give(std::move(filled->buffer));
    if (!written) break;
  }
  upload.Stop();
  (void)target->CloseWrite();
  down.join();
  target->Close();
  // A failed write ends the connection as soon as the target's side has ended, even while the
  // reader still waits for the client.
  if (!written) ws->Close();
  up.join();
}

}  // namespace testnode
