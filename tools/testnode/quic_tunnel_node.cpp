/*
 * Runs a QUIC test node that speaks the tunnel protocol on each client-opened stream: one
 * length-prefixed protobuf request, one answer, and for a connect request a TCP relay to a
 * loopback target. Start installs a handler that makes a TunnelStream per stream; it runs on the
 * node's thread and moves through the request, dialling, relay and done phases. The Hub is shared
 * by that thread, the relay worker threads and the test: it holds the answer texts, the switches
 * that make answers silent, oversized, held or refused, the admitted connections and the counters
 * tests wait on. Shutdown keeps an order: Stop cuts the Hub off from the node, destroying the node
 * closes every stream, and Finish aborts the relays and joins their threads.
 */
#include "testnode/quic_tunnel_node.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/protocol/message.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/tcp.h"
#include "quic_tcp_relay.h"
#include "sdk2/tunnel/pool/pool.h"
#include "testing/test_ca.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::protocol::kMaxMessageSize;

// Every message is a 4-byte big-endian length followed by that many payload bytes.
constexpr std::size_t kFrameHeader = 4;
// Auth accepts only this client id; any other gets AUTH_INVALID.
constexpr std::string_view kClientId = "quic-v2-client";

// Targets are dialled on loopback only, whatever a client asks for.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Big-endian: n = 260 gives the bytes 00 00 01 04.
std::string Header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Serializes m and puts its length in front, the framing TakeFrame reads.
std::string Frame(const google::protobuf::MessageLite& m) {
  std::string payload = m.SerializeAsString();
  return Header(static_cast<std::uint32_t>(payload.size())) + payload;
}

// An AuthRequest always starts with its version, a varint (tag byte 0x08); an EchoRequest holds
// only its text, a length-delimited field 1 (tag byte 0x0A), or is empty. Encoders write the
// fields in number order, so the first byte tells the two apart.
bool IsEcho(std::string_view payload) { return payload.empty() || payload.front() == 0x0A; }

std::span<const std::byte> Bytes(std::string_view s) { return tunnelcore::AsBytes(s); }

}  // namespace

// What the node's thread and the relay threads share.
struct QuicTunnelNode::Hub {
  explicit Hub(const QuicTunnelNodeOptions& o)
      : token(o.token),
        accept_message(o.accept_message),
        reject_message(o.reject_message),
        refuse_error(o.refuse_error),
        switches(o.switches) {}

  const std::string token;
  const std::string accept_message;
  const std::string reject_message;
  const std::string refuse_error;

  // Guards every field below; mutable so that const readers such as Switches and Authenticated can
  // lock it.
  mutable std::mutex mu;
  // Notified on every stats change and held answer; WaitFor sleeps on it.
  mutable std::condition_variable cv;
  QuicNode* node = nullptr;  // none once the node stops
  bool stopping = false;
  QuicTunnelSwitches switches;
  // Connection ids whose auth succeeded; Connect refuses any stream of a connection not in here.
  std::set<std::uint64_t> authenticated;
  QuicTunnelNodeStats stats;  // the protocol's part; the transport's is the node's own
  // The relays' threads, kept between relays: a thread of its own for every piece of work,
  // without a thread start (and its fresh stack and heap) for every relay. None once finished.
  std::unique_ptr<tunnelcore::pool::WorkerPool> workers =
      std::make_unique<tunnelcore::pool::WorkerPool>(tunnelcore::pool::WorkerPool::kUnbounded);
  // Weak, so a relay whose stream and threads are gone is freed; Track drops the expired entries.
  std::vector<std::weak_ptr<QuicTcpRelay>> relays;
  // An auth answer kept back while hold_auth is on: the stream to send it on, the framed answer
  // and whether it admits the connection.
  struct HeldAnswer {
    QuicStreamInfo stream;
    std::string frame;
    bool admit = false;
  };
  std::vector<HeldAnswer> held;

  // A copy, so a caller acts on one consistent set of switches without holding the lock.
  QuicTunnelSwitches Switches() const {
    std::lock_guard lock(mu);
    return switches;
  }
  void Update(const std::function<void(QuicTunnelNodeStats&)>& f) {
    {
      std::lock_guard lock(mu);
      f(stats);
    }
    cv.notify_all();
  }
  bool Authenticated(std::uint64_t connection) const {
    std::lock_guard lock(mu);
    return authenticated.contains(connection);
  }
  void Admit(std::uint64_t connection) {
    std::lock_guard lock(mu);
    authenticated.insert(connection);
    ++stats.auth_accepted;
  }

  // The stream behind a held answer is already in kDone, so its further data is ignored while the
  // answer waits.
  void Hold(HeldAnswer answer) {
    {
      std::lock_guard lock(mu);
      held.push_back(std::move(answer));
      stats.auth_held = held.size();
    }
    cv.notify_all();
  }
  // Sends the held answers, each as it would have gone out at once.
  void ReleaseHeld() {
    // The lock is held across the posts, so Stop cannot clear node midway; admissions are still
    // recorded after the node stopped.
    std::lock_guard lock(mu);
    for (auto& h : held) {
      if (h.admit) {
        authenticated.insert(h.stream.connection);
        ++stats.auth_accepted;
      }
      if (node == nullptr) continue;
      node->PostToStream(h.stream.connection, h.stream.stream_id,
                         [frame = std::move(h.frame)](QuicNodeStream& s) {
                           s.Write(Bytes(frame));
                           s.Finish();
                         });
    }
    held.clear();
    stats.auth_held = 0;
  }

  // Runs work on a thread of its own, unless the node is stopping.
  bool Spawn(std::function<void()> work) {
    std::lock_guard lock(mu);
    // workers is null once Finish has taken the pool.
    if (stopping || !workers) return false;
    // Never waits: the pool has no bound, so the task starts at once on a free or new thread.
    workers->Submit(std::move(work));
    return true;
  }
  void Track(const std::shared_ptr<QuicTcpRelay>& relay) {
    std::lock_guard lock(mu);
    // Pruned on every insert, so the list only grows with relays still alive.
    std::erase_if(relays, [](const auto& r) { return r.expired(); });
    relays.push_back(relay);
  }
  void PostToStream(const QuicStreamInfo& info, std::function<void(QuicNodeStream&)> task) {
    std::lock_guard lock(mu);
    // Posting under the lock keeps Stop from clearing node between the check and the call.
    if (node != nullptr) node->PostToStream(info.connection, info.stream_id, std::move(task));
  }
  // From here on nothing reaches the node and no thread starts.
  void Stop() {
    std::lock_guard lock(mu);
    stopping = true;
    node = nullptr;
  }
  // Ends every relay and waits for their threads.
  void Finish() {
    std::vector<std::weak_ptr<QuicTcpRelay>> open;
    std::unique_ptr<tunnelcore::pool::WorkerPool> running;
    {
      std::lock_guard lock(mu);
      // Taken out under the lock but used without it: relay threads call Update and PostToStream,
      // which lock mu, so aborting them or joining the pool while holding mu could block for good.
      open.swap(relays);
      running.swap(workers);
    }
    for (auto& r : open) {
      // Abort closes the target and wakes both relay threads, so their tasks return and the pool
      // can be joined.
      if (auto relay = r.lock()) relay->Abort();
    }
    running.reset();  // waits for the tasks that run
  }
};

namespace {

using Hub = QuicTunnelNode::Hub;

// One client stream: a request frame, then an answer, and for a connect the relay. Runs on the
// node's thread; the relay's threads reach it only through tasks posted to its stream.
class TunnelStream : public std::enable_shared_from_this<TunnelStream> {
 public:
  TunnelStream(std::shared_ptr<Hub> hub, const QuicStreamInfo& info)
      : hub_(std::move(hub)), info_(info) {}

  // fin is remembered in every phase, so a fin that arrives while dialling is passed on by
  // OnDialed.
  void OnData(QuicNodeStream& s, std::span<const std::byte> data, bool fin) {
    if (fin) fin_received_ = true;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    switch (phase_) {
      case Phase::kRelay:
        relay_->FromClient(s, bytes, fin);
        return;
      case Phase::kDialling:
        // Early data waits for the target; the client gets no credit for it meanwhile.
        inbox_.append(bytes);
        s.SetHeld(inbox_.size());
        return;
      case Phase::kRequest:
        // A request may arrive in pieces; TakeFrame waits until the header and the whole payload
        // are in.
        inbox_.append(bytes);
        TakeFrame(s);
        // A fin before a complete frame ends the stream without an answer.
        if (phase_ == Phase::kRequest && fin) End(s);
        return;
      case Phase::kDone:
        return;
    }
  }

  void OnSent(QuicNodeStream& s) {
    // Only a connecting stream has a relay; its reader may be waiting for the stream's queue to
    // drain.
    if (relay_) relay_->Sent(s);
  }

  void OnReset(QuicNodeStream& s) {
    reset_ = true;
    if (relay_) relay_->ClientReset(s);
  }

  void OnClose() {
    // A stream that never got a relay has nothing to stop.
    if (!relay_) return;
    // relays_active was raised in OnDialed only for streams that reached kRelay.
    if (phase_ == Phase::kRelay) hub_->Update([](auto& st) { --st.relays_active; });
    // Both sides ended their data: the target still gets the bytes queued for it.
    if (!(fin_received_ && fin_sent_ && !reset_)) relay_->Abort();
  }

 private:
  enum class Phase { kRequest, kDialling, kRelay, kDone };

  void End(QuicNodeStream& s) {
    phase_ = Phase::kDone;
    s.Finish();
    fin_sent_ = true;
  }
  void Answer(QuicNodeStream& s, const std::string& frame) {
    s.Write(Bytes(frame));
    End(s);
  }
  // Sends only a header announcing one byte over kMaxMessageSize, without any payload, then ends.
  void AnswerOversized(QuicNodeStream& s) { Answer(s, Header(kMaxMessageSize + 1)); }

  void TakeFrame(QuicNodeStream& s) {
    // Less than a header so far: wait for more bytes.
    if (inbox_.size() < kFrameHeader) return;
    const auto* h = reinterpret_cast<const unsigned char*>(inbox_.data());
    const std::uint32_t n = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                            (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    // A length past the limit resets the stream at once, so the oversized payload is never
    // buffered.
    if (n > kMaxMessageSize) {
      phase_ = Phase::kDone;
      s.Reset(0);
      return;
    }
    if (inbox_.size() < kFrameHeader + n) return;
    std::string payload = inbox_.substr(kFrameHeader, n);
    // Bytes after the frame stay in inbox_; for a connect they are the client's early data,
    // relayed once the target is dialled.
    inbox_.erase(0, kFrameHeader + n);
    // The connection's first stream (index 0) carries auth or echo; every later stream carries a
    // connect request.
    if (info_.index != 0) return Connect(s, payload);
    if (IsEcho(payload)) return Echo(s, payload);
    Auth(s, payload);
  }

  void Auth(QuicNodeStream& s, const std::string& payload) {
    socks5_protocol::AuthRequest req;
    // The attempt is recorded even when parsing failed.
    const bool parsed = req.ParseFromString(payload);
    hub_->Update([&](auto& st) {
      ++st.auth_attempts;
      st.auths.push_back({info_.connection, req.version(), req.token(), req.client_id(),
                          req.timestamp(), req.nonce()});
    });
    const QuicTunnelSwitches sw = hub_->Switches();
    // The stream is left open with neither an answer nor a fin.
    if (sw.silent_auth) {
      phase_ = Phase::kDone;
      return;
    }
    if (sw.oversized_auth) return AnswerOversized(s);
    socks5_protocol::AuthResponse res;
    res.set_server_id("testnode");
    // The first failing check decides: parse, version 1, client id, then the reject switch or the
    // token; a valid client with a wrong token gets AUTH_FAILED and the reject message.
    if (!parsed) {
      res.set_status(socks5_protocol::AUTH_INVALID);
      res.set_message("bad auth request");
    } else if (req.version() != 1) {
      res.set_status(socks5_protocol::AUTH_INVALID);
      res.set_message(fmt::format("unsupported version {}", req.version()));
    } else if (req.client_id() != kClientId) {
      res.set_status(socks5_protocol::AUTH_INVALID);
      res.set_message("unknown client " + req.client_id());
    } else if (sw.reject_token || req.token() != hub_->token) {
      res.set_status(socks5_protocol::AUTH_FAILED);
      res.set_message(hub_->reject_message);
    } else {
      res.set_status(socks5_protocol::AUTH_SUCCESS);
      res.set_message(hub_->accept_message);
      res.set_user_id("test-user");
      // Expiry is the client's own timestamp plus one hour.
      res.set_expires_at(req.timestamp() + 3600);
    }
    const bool admit = res.status() == socks5_protocol::AUTH_SUCCESS;
    // The answer and the admission both wait until ReleaseHeldAuth; the stream stays in kDone
    // meanwhile.
    if (sw.hold_auth) {
      phase_ = Phase::kDone;
      hub_->Hold({info_, Frame(res), admit});
      return;
    }
    // Before the answer leaves, so the client's next stream finds the connection admitted.
    if (admit) hub_->Admit(info_.connection);
    Answer(s, Frame(res));
  }

  void Echo(QuicNodeStream& s, const std::string& payload) {
    socks5_protocol::EchoRequest req;
    const bool parsed = req.ParseFromString(payload);
    hub_->Update([](auto& st) { ++st.echoes; });
    // An unparsable echo ends the stream without an answer.
    if (!parsed) return End(s);
    if (hub_->Switches().oversized_echo) return AnswerOversized(s);
    socks5_protocol::EchoResponse res;
    res.set_message(req.message());
    Answer(s, Frame(res));
  }

  void Refuse(QuicNodeStream& s, const std::string& error) {
    socks5_protocol::ConnectResponse res;
    res.set_success(false);
    res.set_error(error);
    Answer(s, Frame(res));
  }

  void Connect(QuicNodeStream& s, const std::string& payload) {
    socks5_protocol::ConnectRequest req;
    const bool parsed = req.ParseFromString(payload);
    hub_->Update([&](auto& st) {
      ++st.connect_requests;
      st.connects.push_back(
          {info_.connection, static_cast<int>(req.addr_type()), req.address(), req.port()});
    });
    const QuicTunnelSwitches sw = hub_->Switches();
    // The switches are checked before parsing or authentication, so each applies to every connect
    // request.
    if (sw.silent_connect) {
      phase_ = Phase::kDone;
      return;
    }
    if (sw.oversized_connect) return AnswerOversized(s);
    if (!parsed) return Refuse(s, "bad connect request");
    // Refusals go in order: parse, an admitted connection, the refuse switch, then the target;
    // each answers success false and ends the stream.
    if (!hub_->Authenticated(info_.connection)) return Refuse(s, "not authenticated");
    if (sw.connect_refuse) return Refuse(s, hub_->refuse_error);
    // Port 0 and values above 65535 are refused, so the cast to 16 bits below keeps the port
    // unchanged.
    if (!IsLoopback(req.address()) || req.port() == 0 || req.port() > 65535) {
      return Refuse(s, fmt::format("target not allowed: {}:{}", req.address(), req.port()));
    }
    // Tracked before any thread starts, so Finish can abort it even while the dial runs.
    relay_ = std::make_shared<QuicTcpRelay>();
    hub_->Track(relay_);
    phase_ = Phase::kDialling;
    // Bytes that followed the request count as held, so the client gets no credit for them until
    // the relay takes them.
    s.SetHeld(inbox_.size());
    // The task holds this stream, keeping it alive while its thread runs.
    auto self = shared_from_this();
    const bool started =
        hub_->Spawn([self, address = req.address(), port = static_cast<std::uint16_t>(req.port())] {
          self->DialAndWrite(address, port);
        });
    // Spawn fails only once the node is stopping; the relay then never gets a target.
    if (!started) Refuse(s, "node stopping");
  }

  // On a relay thread: dials, reports back, then carries the client's bytes to the target.
  void DialAndWrite(const std::string& address, std::uint16_t port) {
    // Runs on a worker thread, so the dial of up to 5 s blocks only this thread.
    auto dialed = tunnelcore::DialTcp(address, port, 5s);
    std::string error = dialed ? std::string() : dialed.error().Text();
    std::shared_ptr<tunnelcore::TcpConn> target = dialed ? *dialed : nullptr;
    // Attach fails once the relay was aborted, as when the stream closed during the dial; the new
    // connection is dropped here.
    if (target && !relay_->Attach(target)) {
      target = nullptr;
      error = "stream gone";
    }
    auto self = shared_from_this();
    // The outcome reaches the node's thread either way; OnDialed ignores it once the stream has
    // left kDialling.
    hub_->PostToStream(info_, [self, error](QuicNodeStream& s) { self->OnDialed(s, error); });
    if (!target) return;
    // Each of the three callbacks holds self, so the stream and its relay outlive the relay
    // threads.
    QuicTcpRelay::Poster post = [self](std::function<void(QuicNodeStream&)> task) {
      self->hub_->PostToStream(self->info_, std::move(task));
    };
    QuicTcpRelay::Counter count = [self](bool to_target, std::uint64_t n) {
      self->hub_->Update(
          [&](auto& st) { (to_target ? st.relayed_to_target : st.relayed_to_client) += n; });
    };
    QuicTcpRelay::Ended ended = [self](QuicNodeStream& s, bool clean) {
      self->TargetEnded(s, clean);
    };
    // Attach set the user count to 1 for this writer; the reader adds one, so the target closes
    // only after both Leave.
    relay_->Enter();  // for the reader
    if (!hub_->Spawn(
            [relay = relay_, post, count, ended] { relay->ReadTarget(post, count, ended); })) {
      // Without a reader thread: abort, so the writer below ends at once, and give back the
      // reader's use.
      relay_->Abort();
      relay_->Leave();
    }
    // This thread is the writer until the client's data ends or the relay aborts.
    relay_->WriteTarget(post, count);
  }

  void OnDialed(QuicNodeStream& s, const std::string& error) {
    // A stream that closed, or was answered by a stopping node, has left kDialling.
    if (phase_ != Phase::kDialling) return;
    if (!error.empty()) return Refuse(s, error);
    socks5_protocol::ConnectResponse res;
    res.set_success(true);
    s.Write(Bytes(Frame(res)));
    phase_ = Phase::kRelay;
    hub_->Update([](auto& st) {
      ++st.relays_opened;
      ++st.relays_active;
    });
    // Early data, and a fin that came while dialling, go to the relay now; swap leaves inbox_
    // empty.
    std::string early;
    early.swap(inbox_);
    if (!early.empty() || fin_received_) relay_->FromClient(s, early, fin_received_);
  }

  void TargetEnded(QuicNodeStream& s, bool clean) {
    // A stream not relaying, or one that already sent its fin, ignores the target's end.
    if (phase_ != Phase::kRelay || fin_sent_) return;
    // A clean end of the target's data becomes a fin; a read error resets the stream with code 0.
    if (clean) {
      s.Finish();
      fin_sent_ = true;
    } else {
      s.Reset(0);
    }
  }

  std::shared_ptr<Hub> hub_;
  const QuicStreamInfo info_;
  Phase phase_ = Phase::kRequest;
  std::string inbox_;
  bool fin_received_ = false;
  bool fin_sent_ = false;
  bool reset_ = false;
  std::shared_ptr<QuicTcpRelay> relay_;
};

// Forwards the node's per-stream callbacks to a TunnelStream, which it keeps alive as long as the
// handler lives.
class TunnelStreamHandler final : public QuicStreamHandler {
 public:
  explicit TunnelStreamHandler(std::shared_ptr<TunnelStream> stream) : stream_(std::move(stream)) {}
  void OnData(QuicNodeStream& s, std::span<const std::byte> data, bool fin) override {
    stream_->OnData(s, data, fin);
  }
  void OnSent(QuicNodeStream& s) override { stream_->OnSent(s); }
  // The reset's error code is not used.
  void OnReset(QuicNodeStream& s, std::uint64_t) override { stream_->OnReset(s); }
  void OnClose(QuicNodeStream&) override { stream_->OnClose(); }

 private:
  std::shared_ptr<TunnelStream> stream_;
};

}  // namespace

tunnelcore::Result<std::unique_ptr<QuicTunnelNode>> QuicTunnelNode::Start(
    QuicTunnelNodeOptions options) {
  // Shared by the handler, every stream and the returned object, so it outlives the QUIC node.
  auto hub = std::make_shared<Hub>(options);
  QuicNodeOptions q = std::move(options.quic);
  if (q.cert_pem.empty()) {
    // Issued once per process from the shared test CA and reused by every node started without a
    // certificate.
    static const auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
    q.cert_pem = pair.cert_pem;
    q.key_pem = pair.key_pem;
  }
  q.handler = [hub](const QuicStreamInfo& info) -> std::unique_ptr<QuicStreamHandler> {
    // Streams the node opens toward the client just echo.
    if (!info.opened_by_client) return nullptr;
    return std::make_unique<TunnelStreamHandler>(std::make_shared<TunnelStream>(hub, info));
  };
  auto node = QuicNode::Start(std::move(q));
  if (!node) return std::unexpected(node.error());
  {
    // Set only after QuicNode::Start returned; until then the Hub posts nothing to streams.
    std::lock_guard lock(hub->mu);
    hub->node = node->get();
  }
  return std::unique_ptr<QuicTunnelNode>(new QuicTunnelNode(std::move(hub), std::move(*node)));
}

QuicTunnelNode::QuicTunnelNode(std::shared_ptr<Hub> hub, std::unique_ptr<QuicNode> node)
    : hub_(std::move(hub)), node_(std::move(node)) {}

// Order matters: Stop keeps new relay threads from starting and posts from reaching the dying
// node, the node's destruction closes each stream and aborts its unfinished relay, and Finish
// aborts the rest and joins every relay thread.
QuicTunnelNode::~QuicTunnelNode() {
  hub_->Stop();
  node_.reset();  // every stream's close runs here
  hub_->Finish();
}

std::uint16_t QuicTunnelNode::Port() const { return node_->Port(); }
quic::UdpAddress QuicTunnelNode::Address() const { return node_->Address(); }
// Always the IPv4 loopback, whatever address the node is bound to.
std::string QuicTunnelNode::Server() const { return fmt::format("127.0.0.1:{}", Port()); }
std::string QuicTunnelNode::CaPem() { return testing_fixtures::SharedTestCa().CertPem(); }

// Each request reads a snapshot, so this applies to requests handled afterwards.
void QuicTunnelNode::SetSwitches(const QuicTunnelSwitches& switches) {
  std::lock_guard lock(hub_->mu);
  hub_->switches = switches;
}

void QuicTunnelNode::Kill(std::uint64_t app_error_code, const std::string& reason) {
  node_->CloseConnections(app_error_code, reason);
}

void QuicTunnelNode::ReleaseHeldAuth() { hub_->ReleaseHeld(); }

void QuicTunnelNode::BlackHole(bool on) { node_->SetSilent(on); }

// Protocol counters are copied under the lock and the transport's read afterwards, so the two may
// come from slightly different moments.
QuicTunnelNodeStats QuicTunnelNode::Stats() const {
  QuicTunnelNodeStats s;
  {
    std::lock_guard lock(hub_->mu);
    s = hub_->stats;
  }
  s.quic = node_->Stats();
  return s;
}

bool QuicTunnelNode::WaitFor(const std::function<bool(const QuicTunnelNodeStats&)>& pred,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(Stats())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The transport's counters change without a word to us, so look again now and then.
    std::unique_lock lock(hub_->mu);
    // Woken early by Update or Hold; the lock is released before the next Stats call, which locks
    // mu itself.
    hub_->cv.wait_for(lock, 5ms);
  }
}

}  // namespace testnode
