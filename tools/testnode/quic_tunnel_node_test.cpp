/*
 * Exercises the QUIC tunnel test node end to end over loopback. Each test starts a node, dials it
 * with a hand-built QUIC client through the cipher socket wrapper, and sends length-framed
 * protobuf requests (auth, connect, echo), each on a fresh stream. Helper TCP targets accept the
 * node's outbound connections, so relayed bytes can be checked in both directions. Between calls
 * the tests drive the node's switches, BlackHole, Kill and held-auth controls. The node's Stats
 * counters, read after WaitFor wherever the node finishes work on its own threads, confirm what it
 * saw.
 */
#include "testnode/quic_tunnel_node.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cipher/quic_cipher.h"
#include "internal/protocol/message.h"
#include "internal/protocol/pb/socks5_protocol.pb.h"
#include "pkg/context.h"
#include "pkg/tcp.h"
#include "quic/connection.h"
#include "testing/impairment_relay.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Context;
using tunnelcore::protocol::ReadMessage;
using tunnelcore::protocol::WriteMessage;

// A TCP target on 127.0.0.1 that serves every connection with a function of its own.
class TcpTarget {
 public:
  using Serve = std::function<void(tunnelcore::TcpConn&)>;
  // Binds port 0 so the system picks a free port, which Port() reads back. The accept loop runs
  // until Accept fails, and the destructor depends on that to stop it by closing the listener.
  explicit TcpTarget(Serve serve)
      : listener_(tunnelcore::TcpListener::Listen("127.0.0.1", 0).value()) {
    accept_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        // Each connection is kept so the destructor can close it and unblock a serve function
        // stuck in a read or write.
        conns_.push_back(*conn);
        // One thread per connection, capturing the shared_ptr by value so the connection stays
        // alive for the worker. Close after serve ends the target's side, whatever serve left
        // open.
        workers_.emplace_back([c = *conn, serve] {
          serve(*c);
          c->Close();
        });
      }
    });
  }
  // Order matters. Closing the listener ends the accept loop, so after the join no worker can be
  // added while the vectors are walked. Closing every connection before joining keeps a serve
  // blocked in I/O from hanging the join.
  ~TcpTarget() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<tunnelcore::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  // Guarded by mu_ together with workers_, because the accept thread appends to both.
  std::vector<std::shared_ptr<tunnelcore::TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

// Echoes until the peer ends, then ends too.
class TcpEcho : public TcpTarget {
 public:
  // Writes each chunk back before looking at the read error, so bytes returned together with end
  // of data are still echoed. A failed write stops the loop early. CloseWrite then sends end of
  // data, which the relay test expects to see arrive through the node.
  TcpEcho()
      : TcpTarget([](tunnelcore::TcpConn& c) {
          std::vector<std::byte> buf(64 * 1024);
          for (;;) {
            auto r = c.Read(buf);
            if (r.count > 0 && !tunnelcore::WriteAll(c, std::span(buf).first(r.count))) break;
            if (r.error) break;
          }
          (void)c.CloseWrite();
        }) {}
};

// Reads the whole of `out`, failing only when no byte arrives for `stall`: on a crowded machine
// a transfer may take long, as long as it moves.
bool ReadFullWhileMoving(quic::Stream& s, std::span<std::byte> out,
                         tunnelcore::Clock::duration stall) {
  // The deadline is renewed before every read, so stall bounds the gap between arrivals, not the
  // whole transfer. An 8 MiB echo passes at any pace as long as each read gets some bytes within
  // stall.
  std::size_t got = 0;
  while (got < out.size()) {
    s.SetReadDeadline(tunnelcore::Clock::now() + stall);
    auto r = s.Read(out.subspan(got));
    got += r.count;
    // An error that comes with the last missing bytes still counts as success; only an error that
    // leaves the buffer short fails.
    if (r.error && got < out.size()) {
      ADD_FAILURE() << "after " << got << " bytes: " << r.error->Text();
      return false;
    }
  }
  return true;
}

// Returns null after recording the start error, so every caller follows with ASSERT_TRUE on the
// result.
std::unique_ptr<QuicTunnelNode> StartTunnelNode(QuicTunnelNodeOptions o = {}) {
  auto node = QuicTunnelNode::Start(std::move(o));
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

// Our own QUIC client over the obfuscation wrapper, as the tunnel dials the node.
struct Client {
  std::shared_ptr<quic::DatagramSocket> socket;
  std::unique_ptr<quic::Connection> conn;

  static Client Dial(const QuicTunnelNode& node) {
    Client c;
    c.socket = tunnelcore::cipher::NewQuicCipherConn(quic::UdpSocket::Bind("127.0.0.1", 0).value(),
                                                     tunnelcore::cipher::DefaultObfuscationKey);
    quic::Options o;
    o.alpn = {"h3", "h2", "http/1.1"};
    o.server_name = "127.0.0.1";
    o.extra_trust_anchor_pems = {QuicTunnelNode::CaPem()};
    o.handshake_timeout = 5s;
    auto conn =
        quic::Dial(c.socket, node.Address(), o, Context::WithTimeout(Context::Background(), 10s));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) c.conn = std::move(*conn);
    return c;
  }

  // Waits up to 5s for stream credit, then sets a 5s read deadline so a silent node fails the test
  // instead of hanging it; callers may tighten the deadline afterwards.
  std::shared_ptr<quic::Stream> Open() {
    auto s = conn->OpenStreamSync(Context::WithTimeout(Context::Background(), 5s));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    (*s)->SetReadDeadline(tunnelcore::Clock::now() + 5s);
    return *s;
  }

  // Sends one framed message on a new stream and reads the framed answer.
  tunnelcore::Result<std::string> Ask(const google::protobuf::MessageLite& m,
                                      std::shared_ptr<quic::Stream>* keep = nullptr) {
    auto s = Open();
    if (!s) return tunnelcore::Fail("no stream");
    if (auto st = WriteMessage(*s, m.SerializeAsString()); !st) return std::unexpected(st.error());
    // The stream is handed out before the answer is read, so a connect's stream can go on carrying
    // relay data after its answer.
    if (keep != nullptr) *keep = s;
    return ReadMessage(*s);
  }

  // Sends fixed nonce and timestamp values, which ChecksTheAuthRequest reads back from the node's
  // recorded auths. A failed exchange returns a default response, so the caller's status check
  // fails instead of crashing.
  socks5_protocol::AuthResponse Auth(std::string token, std::uint32_t version = 1,
                                     std::string client_id = "quic-v2-client") {
    socks5_protocol::AuthRequest req;
    req.set_version(version);
    req.set_token(std::move(token));
    req.set_client_id(std::move(client_id));
    req.set_timestamp(1'700'000'000);
    req.set_nonce(42);
    socks5_protocol::AuthResponse res;
    auto answer = Ask(req);
    EXPECT_TRUE(answer) << answer.error().Text();
    if (answer) {
      EXPECT_TRUE(res.ParseFromString(*answer));
    }
    return res;
  }

  // Always asks for an IPv4 target. With keep set, the answered stream becomes the relay the test
  // goes on using.
  socks5_protocol::ConnectResponse Connect(const std::string& address, std::uint32_t port,
                                           std::shared_ptr<quic::Stream>* keep = nullptr) {
    socks5_protocol::ConnectRequest req;
    req.set_addr_type(socks5_protocol::IPV4);
    req.set_address(address);
    req.set_port(port);
    socks5_protocol::ConnectResponse res;
    auto answer = Ask(req, keep);
    EXPECT_TRUE(answer) << answer.error().Text();
    if (answer) {
      EXPECT_TRUE(res.ParseFromString(*answer));
    }
    return res;
  }
};

// Deterministic pseudo-random bytes from a linear congruential step, taking the top byte of each
// state. Varied bytes make a dropped, repeated or reordered chunk show up as a mismatch in the
// echo comparison.
std::vector<std::byte> Pattern(std::size_t n) {
  std::vector<std::byte> b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::byte>(x >> 24);
  }
  return b;
}

// Each case dials a fresh connection, so every auth is that connection's first stream. The cases
// run in order, so four attempts are recorded, only the first is accepted, and auths[0] holds the
// first case's values.
TEST(QuicTunnelNodeTest, ChecksTheAuthRequest) {
  struct Case {
    const char* name;
    std::string token;
    std::uint32_t version;
    std::string client_id;
    socks5_protocol::AuthStatus status;
    std::string message;
  } cases[] = {
      {"accepted", "test-token", 1, "quic-v2-client", socks5_protocol::AUTH_SUCCESS, "welcome"},
      {"wrong token", "other", 1, "quic-v2-client", socks5_protocol::AUTH_FAILED, "invalid token"},
      {"wrong version", "test-token", 2, "quic-v2-client", socks5_protocol::AUTH_INVALID,
       "unsupported version 2"},
      {"wrong client", "test-token", 1, "1", socks5_protocol::AUTH_INVALID, "unknown client 1"},
  };
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Dial(*node);
    ASSERT_TRUE(client.conn);
    auto res = client.Auth(c.token, c.version, c.client_id);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.message(), c.message);
  }
  auto st = node->Stats();
  EXPECT_EQ(st.auth_attempts, 4u);
  EXPECT_EQ(st.auth_accepted, 1u);
  ASSERT_EQ(st.auths.size(), 4u);
  EXPECT_EQ(st.auths[0].token, "test-token");
  EXPECT_EQ(st.auths[0].nonce, 42u);
  EXPECT_EQ(st.auths[0].timestamp, 1'700'000'000u);
}

// reject_token fails even the token the accepted case uses, with the same message as a wrong
// token.
TEST(QuicTunnelNodeTest, RejectsEveryTokenWhenSwitched) {
  QuicTunnelNodeOptions o;
  o.switches.reject_token = true;
  auto node = StartTunnelNode(o);
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  auto res = client.Auth("test-token");
  EXPECT_EQ(res.status(), socks5_protocol::AUTH_FAILED);
  EXPECT_EQ(res.message(), "invalid token");
}

// An echo needs no prior auth and must not be counted as an auth attempt.
TEST(QuicTunnelNodeTest, EchoesWithoutAuthentication) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  socks5_protocol::EchoRequest req;
  req.set_message("TestEchoMessage");
  auto answer = client.Ask(req);
  ASSERT_TRUE(answer) << answer.error().Text();
  socks5_protocol::EchoResponse res;
  ASSERT_TRUE(res.ParseFromString(*answer));
  EXPECT_EQ(res.message(), "TestEchoMessage");
  EXPECT_EQ(node->Stats().echoes, 1u);
  EXPECT_EQ(node->Stats().auth_attempts, 0u);
}

TEST(QuicTunnelNodeTest, RelaysToALoopbackTargetAfterAuthentication) {
  TcpEcho echo;
  QuicTunnelNodeOptions o;
  // Small windows, so the client's bytes move only as the node hands them on to the target.
  o.quic.stream_window = 256u << 10;
  o.quic.connection_window = 512u << 10;
  auto node = StartTunnelNode(o);
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::shared_ptr<quic::Stream> s;
  auto res = client.Connect("127.0.0.1", echo.Port(), &s);
  ASSERT_TRUE(res.success()) << res.error();
  // More than the node queues toward the client, so that direction has to wait for it too.
  const auto data = Pattern(8u << 20);
  // Writing runs on its own thread because the echo comes back while sending. With small windows,
  // one thread writing all 8 MiB before reading would stall once both directions filled.
  std::thread writer([&] {
    EXPECT_TRUE(tunnelcore::WriteAll(*s, data));
    EXPECT_TRUE(s->CloseWrite());
  });
  std::vector<std::byte> back(data.size());
  // 20s is the longest allowed gap between arrivals, not a limit on the whole transfer.
  EXPECT_TRUE(ReadFullWhileMoving(*s, back, 20s));
  writer.join();
  EXPECT_TRUE(back == data);
  std::byte extra[1];
  // After the full 8 MiB, the echo target's CloseWrite must reach the client as end of data
  // through the node.
  auto end = s->Read(extra);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->IsEndOfData()) << end.error->Text();
  // Relay counters settle only after the node has closed both directions, which can trail the
  // client's last read, hence the wait.
  ASSERT_TRUE(node->WaitFor([](const auto& st) { return st.relays_active == 0; }, 5s));
  auto st = node->Stats();
  EXPECT_EQ(st.relays_opened, 1u);
  // Both directions must count exactly 8 << 20 = 8,388,608 bytes: nothing lost, nothing
  // duplicated.
  EXPECT_EQ(st.relayed_to_target, data.size());
  EXPECT_EQ(st.relayed_to_client, data.size());
  ASSERT_EQ(st.connects.size(), 1u);
  EXPECT_EQ(st.connects[0].port, echo.Port());
}

// A new node is started per case because connect_refuse is set in the start options.
TEST(QuicTunnelNodeTest, RefusesConnects) {
  TcpEcho echo;
  struct Case {
    const char* name;
    bool authenticate;
    bool refuse;
    std::string address;
    std::string error;
  } cases[] = {
      {"not authenticated", false, false, "127.0.0.1", "not authenticated"},
      {"refused by switch", true, true, "127.0.0.1", "target refused by node"},
      {"not loopback", true, false, "192.0.2.1", "target not allowed: 192.0.2.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicTunnelNodeOptions o;
    o.switches.connect_refuse = c.refuse;
    auto node = StartTunnelNode(o);
    ASSERT_TRUE(node);
    auto client = Client::Dial(*node);
    ASSERT_TRUE(client.conn);
    if (c.authenticate) {
      ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
    } else {
      // The first stream is the auth stream; an echo leaves the connection unauthenticated.
      socks5_protocol::EchoRequest echo_req;
      ASSERT_TRUE(client.Ask(echo_req));
    }
    auto res = client.Connect(c.address, echo.Port());
    EXPECT_FALSE(res.success());
    // A prefix match is used because the not-allowed message goes on with the target's port after
    // the colon.
    EXPECT_TRUE(res.error().starts_with(c.error)) << res.error();
  }
}

// Binding and then dropping a listener yields a port with no listener on it, so the node's dial to
// it fails. Only the presence of an error text is checked, not its wording.
TEST(QuicTunnelNodeTest, ADeadTargetGivesTheDialError) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::uint16_t dead = 0;
  {
    auto l = tunnelcore::TcpListener::Listen("127.0.0.1", 0).value();
    dead = l->Port();
  }
  auto res = client.Connect("127.0.0.1", dead);
  EXPECT_FALSE(res.success());
  EXPECT_FALSE(res.error().empty());
}

// Three connections in turn, each closed with code 0 and its own reason. The node may record them
// in any order, so the reasons are sorted before comparing.
TEST(QuicTunnelNodeTest, RecordsTheClientsCloseReason) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  for (const char* reason : {"reconnect", "auth failed", "close"}) {
    auto client = Client::Dial(*node);
    ASSERT_TRUE(client.conn);
    // A close sent before the handshake is confirmed carries no reason, so talk first.
    client.Auth("test-token");
    client.conn->CloseWithError(0, reason);
  }
  ASSERT_TRUE(
      node->WaitFor([](const auto& st) { return st.quic.closes_received.size() == 3; }, 5s));
  auto closes = node->Stats().quic.closes_received;
  std::vector<std::string> reasons;
  for (const auto& c : closes) {
    EXPECT_TRUE(c.application);
    EXPECT_EQ(c.code, 0u);
    reasons.push_back(c.reason);
  }
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"auth failed", "close", "reconnect"}));
  EXPECT_NE(closes[0].connection, 0u);
}

// Kill closes the client's connection from the node's side. Once Done fires, the kept relay stream
// must fail on read, and the node must finish tearing down its relay.
TEST(QuicTunnelNodeTest, KillEndsTheClientsConnections) {
  TcpEcho echo;
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::shared_ptr<quic::Stream> s;
  ASSERT_TRUE(client.Connect("127.0.0.1", echo.Port(), &s).success());
  node->Kill(0, "killed");
  ASSERT_TRUE(client.conn->Done().WaitFor(5s));
  std::byte b[1];
  EXPECT_TRUE(s->Read(b).error);
  EXPECT_TRUE(node->WaitFor([](const auto& st) { return st.relays_active == 0; }, 5s));
}

// What a client reads after asking, with each answer switched off or made too big.
TEST(QuicTunnelNodeTest, SwitchedAnswers) {
  TcpEcho echo;
  enum class Ask { kAuth, kConnect, kEcho };
  struct Case {
    const char* name;
    QuicTunnelSwitches switches;
    Ask ask;
    bool times_out;  // else the frame is refused as too big
  } cases[] = {
      {"silent auth", {.silent_auth = true}, Ask::kAuth, true},
      {"oversized auth", {.oversized_auth = true}, Ask::kAuth, false},
      {"silent connect", {.silent_connect = true}, Ask::kConnect, true},
      {"oversized connect", {.oversized_connect = true}, Ask::kConnect, false},
      {"oversized echo", {.oversized_echo = true}, Ask::kEcho, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = StartTunnelNode();
    ASSERT_TRUE(node);
    auto client = Client::Dial(*node);
    ASSERT_TRUE(client.conn);
    // Connect needs an authenticated connection, so auth runs before any switch is set. The auth
    // cases send their own auth as the stream after Open.
    if (c.ask == Ask::kConnect) {
      ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
    }
    // Switched after the start, as a test does between two connections of one client.
    node->SetSwitches(c.switches);
    auto s = client.Open();
    ASSERT_TRUE(s);
    // A short deadline makes the silent cases end in a timeout here rather than after Open's 5s.
    s->SetReadDeadline(tunnelcore::Clock::now() + 300ms);
    std::string request;
    switch (c.ask) {
      case Ask::kAuth: {
        socks5_protocol::AuthRequest req;
        req.set_version(1);
        req.set_client_id("quic-v2-client");
        req.set_token("test-token");
        request = req.SerializeAsString();
        break;
      }
      case Ask::kConnect: {
        socks5_protocol::ConnectRequest req;
        req.set_address("127.0.0.1");
        req.set_port(echo.Port());
        request = req.SerializeAsString();
        break;
      }
      case Ask::kEcho: {
        socks5_protocol::EchoRequest req;
        req.set_message("TestEchoMessage");
        request = req.SerializeAsString();
        break;
      }
    }
    ASSERT_TRUE(WriteMessage(*s, request));
    auto answer = ReadMessage(*s);
    ASSERT_FALSE(answer);
    if (c.times_out) {
      EXPECT_TRUE(answer.error().IsTimeout()) << answer.error().Text();
    } else {
      // The oversized switches make the node announce a frame of 1048577 bytes, which ReadMessage
      // refuses with this exact text.
      EXPECT_EQ(answer.error().Text(), "消息过大: 1048577 bytes");
    }
  }
}

// Black-holing drops the request, so the first read times out and no echo is counted. After
// lifting it, the QUIC connection resends the request on the same stream, and the answer must then
// arrive.
TEST(QuicTunnelNodeTest, BlackHoleDropsEverythingUntilLifted) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  node->BlackHole(true);
  auto s = client.Open();
  ASSERT_TRUE(s);
  socks5_protocol::EchoRequest req;
  req.set_message("anyone?");
  ASSERT_TRUE(WriteMessage(*s, req.SerializeAsString()));
  s->SetReadDeadline(tunnelcore::Clock::now() + 300ms);
  auto answer = ReadMessage(*s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().IsTimeout()) << answer.error().Text();
  EXPECT_EQ(node->Stats().echoes, 0u);
  node->BlackHole(false);
  // The longer deadline leaves room for the retransmission backoff that built up while packets
  // were dropped.
  s->SetReadDeadline(tunnelcore::Clock::now() + 8s);
  answer = ReadMessage(*s);
  ASSERT_TRUE(answer) << answer.error().Text();
  socks5_protocol::EchoResponse res;
  ASSERT_TRUE(res.ParseFromString(*answer));
  EXPECT_EQ(res.message(), "anyone?");
}

// With two bidirectional streams allowed, both connects still succeed after the auth stream, so a
// finished stream must give back its slot. A third open must then wait for credit and give up
// after 300ms.
TEST(QuicTunnelNodeTest, StreamLimitHoldsOpensUntilARelayEnds) {
  TcpEcho echo;
  QuicTunnelNodeOptions o;
  o.quic.max_streams_bidi = 2;
  auto node = StartTunnelNode(o);
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::shared_ptr<quic::Stream> a, b;
  ASSERT_TRUE(client.Connect("127.0.0.1", echo.Port(), &a).success());
  ASSERT_TRUE(client.Connect("127.0.0.1", echo.Port(), &b).success());
  auto held = client.conn->OpenStreamSync(Context::WithTimeout(Context::Background(), 300ms));
  EXPECT_FALSE(held);
  // Ending a relay from both sides makes room for the next stream.
  ASSERT_TRUE(a->CloseWrite());
  std::byte buf[1];
  // Reading end of data shows the echo target's close came back through the node, so both
  // directions of relay a are done.
  auto end = a->Read(buf);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->IsEndOfData()) << end.error->Text();
  // 5s gives the node time to grant more stream credit after the relay closes.
  auto next = client.conn->OpenStreamSync(Context::WithTimeout(Context::Background(), 5s));
  EXPECT_TRUE(next) << next.error().Text();
}

TEST(QuicTunnelNodeTest, AClientThatCancelsEndsTheRelay) {
  // Sends without end, so only the client's cancel stops it.
  TcpTarget source([](tunnelcore::TcpConn& c) {
    // Loops until WriteAll fails, which happens only once the node closes its side of this TCP
    // connection.
    std::vector<std::byte> chunk(16 * 1024, std::byte{7});
    while (tunnelcore::WriteAll(c, chunk)) {
    }
  });
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::shared_ptr<quic::Stream> s;
  ASSERT_TRUE(client.Connect("127.0.0.1", source.Port(), &s).success());
  std::vector<std::byte> some(100000);
  // 100000 bytes spans several 16 KiB chunks, showing data flows before the cancel.
  ASSERT_TRUE(ReadFullWhileMoving(*s, some, 5s));
  EXPECT_EQ(some.back(), std::byte{7});
  // Cancelling both directions abandons the stream. The node must notice and close the relay even
  // though the target never ends on its own.
  s->CancelRead(0);
  s->CancelWrite(0);
  ASSERT_TRUE(node->WaitFor([](const auto& st) { return st.relays_active == 0; }, 5s));
}

TEST(QuicTunnelNodeTest, ATargetThatEndsFirstEndsTheNodesSide) {
  TcpTarget greeter(
      [](tunnelcore::TcpConn& c) { (void)tunnelcore::WriteAll(c, tunnelcore::AsBytes("hello")); });
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  ASSERT_EQ(client.Auth("test-token").status(), socks5_protocol::AUTH_SUCCESS);
  std::shared_ptr<quic::Stream> s;
  ASSERT_TRUE(client.Connect("127.0.0.1", greeter.Port(), &s).success());
  std::string got(5, '\0');
  ASSERT_TRUE(tunnelcore::ReadFull(*s, tunnelcore::AsWritableBytes(got)));
  EXPECT_EQ(got, "hello");
  std::byte b[1];
  auto end = s->Read(b);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->IsEndOfData()) << end.error->Text();
  // The client's CloseWrite ends the other direction, after which the node's active relay count
  // must drop to zero.
  ASSERT_TRUE(s->CloseWrite());
  ASSERT_TRUE(node->WaitFor([](const auto& st) { return st.relays_active == 0; }, 5s));
}

TEST(QuicTunnelNodeTest, KillRefusesAConnectionInItsHandshake) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  // The node's answers are lost until the kill, so the handshake is still under way then.
  testing_fixtures::ImpairmentRelay path(node->Port(), 1);
  path.Set(testing_fixtures::ImpairmentRelay::Direction::kToClient, {.blackhole = true});
  std::shared_ptr<quic::DatagramSocket> socket = tunnelcore::cipher::NewQuicCipherConn(
      quic::UdpSocket::Bind("127.0.0.1", 0).value(), tunnelcore::cipher::DefaultObfuscationKey);
  // Dial blocks until the handshake finishes or fails, so it runs on its own thread while the main
  // thread kills the node.
  std::optional<tunnelcore::Result<std::unique_ptr<quic::Connection>>> dialed;
  std::thread dialer([&] {
    quic::Options o;
    o.alpn = {"h3"};
    o.server_name = "127.0.0.1";
    o.extra_trust_anchor_pems = {QuicTunnelNode::CaPem()};
    o.handshake_timeout = 8s;
    auto to = quic::UdpAddress::FromIpPort("127.0.0.1", path.Port()).value();
    dialed = quic::Dial(socket, to, o, Context::Background());
  });
  // The node has taken the connection but cannot complete the handshake while its answers are
  // dropped.
  ASSERT_TRUE(node->WaitFor([](const auto& st) { return st.quic.connections_accepted == 1; }, 5s));
  node->Kill();
  // Lifting the black hole lets the node's close reach the client, so the dial can fail on it.
  path.Set(testing_fixtures::ImpairmentRelay::Direction::kToClient, {});
  dialer.join();
  ASSERT_TRUE(dialed.has_value());
  EXPECT_FALSE(*dialed);
  // The kill must leave the handshake counter at zero, showing the node never finished this
  // connection.
  EXPECT_EQ(node->Stats().quic.handshakes_completed, 0u);
}

TEST(QuicTunnelNodeTest, ResetsAStreamWhoseRequestIsTooBig) {
  auto node = StartTunnelNode();
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  auto s = client.Open();
  ASSERT_TRUE(s);
  // A length prefix announcing more bytes than the node takes in one frame; no body follows.
  const std::string header = {0x00, 0x10, 0x00, 0x01};  // 1,048,577
  ASSERT_TRUE(tunnelcore::WriteAll(*s, tunnelcore::AsBytes(header)));
  std::byte b[1];
  auto r = s->Read(b);
  ASSERT_TRUE(r.error);
  // The read must fail with a reset rather than end of data, and the oversized request must count
  // neither as an auth attempt nor as an echo.
  EXPECT_FALSE(r.error->IsEndOfData()) << r.error->Text();
  EXPECT_EQ(node->Stats().auth_attempts + node->Stats().echoes, 0u);
  // The connection lives on: the next stream is answered.
  EXPECT_EQ(client.Connect("127.0.0.1", 1).error(), "not authenticated");
}

// hold_auth makes the node keep its answer, so Auth blocks on its own thread. Before release the
// counters must show the request as held but not yet accepted.
TEST(QuicTunnelNodeTest, HeldAuthAnswersGoOutWhenReleased) {
  TcpEcho echo;
  QuicTunnelNodeOptions o;
  o.switches.hold_auth = true;
  auto node = StartTunnelNode(o);
  ASSERT_TRUE(node);
  auto client = Client::Dial(*node);
  ASSERT_TRUE(client.conn);
  socks5_protocol::AuthResponse res;
  std::thread asker([&] { res = client.Auth("test-token"); });
  ASSERT_TRUE(node->WaitFor([](const auto& st) { return st.auth_held == 1; }, 5s));
  EXPECT_EQ(node->Stats().auth_accepted, 0u);
  node->ReleaseHeldAuth();
  asker.join();
  EXPECT_EQ(res.status(), socks5_protocol::AUTH_SUCCESS);
  EXPECT_EQ(node->Stats().auth_held, 0u);
  EXPECT_EQ(node->Stats().auth_accepted, 1u);
  // A released auth must still authenticate the connection for the connects that follow.
  EXPECT_TRUE(client.Connect("127.0.0.1", echo.Port()).success());
}

}  // namespace
}  // namespace testnode
