// The WebSocket tunnel against the test node, over "ws" and "wss".
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "pkg/tcp.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "testing/event_recorder.h"
#include "testnode/ws_node.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::IoResult;
using tunnelcore::TcpConn;
using tunnelcore::TcpListener;
using tunnelcore::tunnel::WssTunnel;
using Event = std::pair<std::string, std::string>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers each direction carries 8 << 20 = 8,388,608 bytes.
constexpr std::size_t kWsRelayBytes = 8 << 20;  // the sanitizers make every byte slow
#else
// Otherwise each direction carries 64 << 20 = 67,108,864 bytes, and
// RelaysBothWaysByteExactAndCounts uses this size for both the up and the down pattern.
constexpr std::size_t kWsRelayBytes = 64 << 20;
#endif

using Recorder = testing_fixtures::EventRecorder;

// Builds reproducible pseudo-random bytes: each 32-bit draw of the mt19937 seeded by `seed` fills
// four bytes, lowest byte first. The same seed always gives the same bytes, and different seeds
// let a test tell the up stream from the down stream.
std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t v = rng();
    // The `i + k < size` bound trims the last draw. For size 6 there are two draws, and the second
    // one supplies only bytes 4 and 5, from its low 16 bits.
    for (std::size_t k = 0; k < 4 && i + k < size; ++k)
      out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Reads until the end of data.
std::string ReadAll(Conn& conn) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = conn.Read(buf);
    // The count is appended before the error is checked, so bytes that come back together with the
    // final error are kept.
    out.append(reinterpret_cast<const char*>(buf.data()), r.count);
    // Any error ends the loop, end of data included, so the result is whatever arrived before it.
    if (r.error) return out;
  }
}

// A loopback target: receives everything, sends `reply`, and ends its side.
struct WsTarget {
  // Port 0 lets the system pick a free loopback port, which Relay reads to tell the tunnel where
  // to connect.
  std::unique_ptr<TcpListener> listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  std::string reply;
  std::string received;
  std::thread thread;
  explicit WsTarget(std::string reply_bytes) : reply(std::move(reply_bytes)) {
    // The thread accepts a single connection.
    thread = std::thread([this] {
      auto conn = listener->Accept();
      // If Finish closes the listener before any connection arrives, Accept fails and the thread
      // exits with `received` left empty.
      if (!conn) return;
      // The reply is written on its own thread while this one reads, so a large transfer in both
      // directions cannot stall with each side waiting to write. CloseWrite then marks the end of
      // the reply while reading continues.
      std::thread writer([&] {
        (void)tunnelcore::WriteAll(**conn, tunnelcore::AsBytes(reply));
        (void)(*conn)->CloseWrite();
      });
      // `received` is written only by this thread; Relay reads it after Finish has joined the
      // thread.
      received = ReadAll(**conn);
      writer.join();
      (*conn)->Close();
    });
  }
  // Waits for the target's connection to end.
  void Finish() {
    // The listener is closed first so that a pending Accept returns and the join cannot hang when
    // Connect never reached the target.
    listener->Close();
    if (thread.joinable()) thread.join();
  }
  // The destructor also covers Relay's early return on a failed Connect. Calling Finish twice is
  // harmless because of the joinable check.
  ~WsTarget() { Finish(); }
};

// Both ends of a local connection: `app` stands for the application, `proxy` is what the local
// proxy hands to Forward.
struct WsLocalPair {
  std::shared_ptr<TcpConn> app;
  std::shared_ptr<TcpConn> proxy;
  WsLocalPair() {
    auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
    // The application end dials with a 5 s limit; the accepted end becomes `proxy`. The listener
    // is destroyed when the constructor ends, and both connections stay open.
    app = *tunnelcore::DialTcp("127.0.0.1", listener->Port(), 5s);
    proxy = *listener->Accept();
  }
};

struct Param {
  bool tls;
  bool binary_answers;
};

class WsTunnelTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<Recorder>();
    tunnelcore::event::RegisterListener(recorder_);
  }
  void TearDown() override { tunnelcore::event::RegisterListener(nullptr); }

  // The two parameter-driven fields always override whatever the caller set; all other options
  // pass through unchanged.
  std::unique_ptr<WsNode> StartNode(WsNodeOptions opts = {}) {
    opts.tls = GetParam().tls;
    opts.answer_binary = GetParam().binary_answers;
    auto node = WsNode::Start(opts);
    EXPECT_TRUE(node.has_value());
    return std::move(*node);
  }
  // The test CA is added so that a wss handshake verifies the node's certificate. `answer_timeout`
  // bounds the wait for the node's answers and is shortened only in the silent-node test.
  std::shared_ptr<WssTunnel> MakeTunnel(const WsNode& node, std::string token = "test-token",
                                        std::chrono::milliseconds answer_timeout = 10s) {
    tunnelcore::tunnel::WssTunnelOptions opts;
    opts.extra_root_pems = {WsNode::CaPem()};
    opts.answer_timeout = answer_timeout;
    auto t = tunnelcore::tunnel::NewWssTunnel(node.Url(), token, opts);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // Relays `up` from the application and `down` from the target through the tunnel.
  struct RelayResult {
    tunnelcore::Status forward;
    std::string app_got;
    std::string target_got;
  };
  // The target starts first so its port exists for Connect. Then the local pair is built, and the
  // application thread writes `up` while it reads `down`. Forward runs on this thread, and
  // afterwards the application thread is joined and the target finished, so `received` is
  // complete.
  RelayResult Relay(WssTunnel& tunnel, const std::string& up, const std::string& down) {
    WsTarget target(down);
    auto stream = tunnel.Connect(socks5_protocol::IPV4, "127.0.0.1", target.listener->Port());
    EXPECT_TRUE(stream.has_value()) << stream.error().Text();
    // On a failed Connect, the error goes into `forward` and both strings stay empty; the target's
    // destructor still joins its thread.
    if (!stream) return {std::unexpected(stream.error()), {}, {}};
    WsLocalPair local;
    std::string app_got;
    std::thread app([&] {
      std::thread writer([&] {
        (void)tunnelcore::WriteAll(*local.app, tunnelcore::AsBytes(up));
        (void)local.app->CloseWrite();
      });
      app_got = ReadAll(*local.app);
      writer.join();
      local.app->Close();
    });
    auto st = tunnel.Forward(local.proxy, *stream);
    app.join();
    target.Finish();
    return {st, app_got, target.received};
  }

  std::shared_ptr<Recorder> recorder_;
};

TEST_P(WsTunnelTest, StartAuthenticatesOnceAndClosesItsCheck) {
  auto node = StartNode();
  auto tunnel = MakeTunnel(*node);
  ASSERT_TRUE(tunnel->Start().has_value());
  EXPECT_EQ(recorder_->Main(),
            (std::vector<Event>{{"tunnel_auth_success", "Authentication successful"},
                                {"tunnel_connected", "wss tunnel connected successfully"}}));
  // Waits for the node to see one connection end, so the close code below has been recorded.
  ASSERT_TRUE(node->WaitEnded(1, 5s));
  auto seen = node->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(node->Port()));
  // Start sends a single text message, the authentication, and then closes with 1000.
  EXPECT_EQ(seen[0].request_types, std::vector<tunnelcore::websocket::MessageType>{
                                       tunnelcore::websocket::MessageType::kText});
  EXPECT_EQ(seen[0].token, "test-token");
  EXPECT_EQ(seen[0].client_id, "1");
  EXPECT_EQ(seen[0].version, 1u);
  EXPECT_EQ(seen[0].client_close_code, 1000);
}

TEST_P(WsTunnelTest, RejectedTokenIsAnAuthErrorWithTheNodesMessage) {
  WsNodeOptions opts;
  opts.reject_message = "token expired";
  auto node = StartNode(opts);
  auto tunnel = MakeTunnel(*node, "wrong-token");
  auto st = tunnel->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "token expired");
  EXPECT_EQ(recorder_->Main(), (std::vector<Event>{{"tunnel_auth_error", "token expired"}}));

  // Through Connect the same rejection also names the failed authentication.
  recorder_->Clear();
  // Connect authenticates again, and it adds a tunnel_auth_failed event on top of the
  // tunnel_auth_error that Start alone reports.
  auto stream = tunnel->Connect(socks5_protocol::DOMAIN, "localhost", 1);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "token expired");
  EXPECT_EQ(recorder_->Main(),
            (std::vector<Event>{{"tunnel_auth_error", "token expired"},
                                {"tunnel_auth_failed", "auth failed: token expired"}}));
}

TEST_P(WsTunnelTest, UnreachableNodeFailsToDial) {
  auto listener = std::move(*TcpListener::Listen("127.0.0.1", 0));
  const std::string url = std::string(GetParam().tls ? "wss" : "ws") +
                          "://127.0.0.1:" + std::to_string(listener->Port());
  // The port came from a real listener that is now gone, so the dial meets a closed port.
  listener.reset();  // nothing listens there now
  auto tunnel = *tunnelcore::tunnel::NewWssTunnel(url, "t");
  auto st = tunnel->Start();
  ASSERT_FALSE(st.has_value());
  auto events = recorder_->Main();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "tunnel_error");
  EXPECT_EQ(events[0].second, "Failed to dial WSS server: " + st.error().Text());
  // Only the message of the second event is checked, and both messages end with the returned
  // error's text.
  EXPECT_EQ(events[1].second, "Failed to start server: " + st.error().Text());
}

TEST_P(WsTunnelTest, RelaysBothWaysByteExactAndCounts) {
  auto node = StartNode();
  auto tunnel = MakeTunnel(*node);
  const std::string up = Pattern(kWsRelayBytes, 1);
  const std::string down = Pattern(kWsRelayBytes, 2);
  // Both counters are zeroed first, so the snapshots below count only this relay.
  tunnelcore::tunnel::SnapshotAndResetUpload();
  tunnelcore::tunnel::SnapshotAndResetDownload();
  auto r = Relay(*tunnel, up, down);
  ASSERT_TRUE(r.forward.has_value()) << r.forward.error().Text();
  EXPECT_TRUE(r.target_got == up) << r.target_got.size();
  EXPECT_TRUE(r.app_got == down) << r.app_got.size();
  EXPECT_EQ(tunnelcore::tunnel::SnapshotAndResetUpload(), static_cast<std::int64_t>(up.size()));
  EXPECT_EQ(tunnelcore::tunnel::SnapshotAndResetDownload(), static_cast<std::int64_t>(down.size()));

  // The first and fifth expected entries are debug events, so the check uses All.
  auto all = recorder_->All();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0].first, "debug");
  EXPECT_TRUE(all[0].second.starts_with("Start auth: 127.0.0.1:")) << all[0].second;
  EXPECT_EQ(all[1], (Event{"tunnel_auth_success", "Authentication successful"}));
  EXPECT_TRUE(all[2].second.starts_with("Requesting connection to 127.0.0.1:")) << all[2].second;
  EXPECT_TRUE(all[3].second.starts_with("connect success corotine number:")) << all[3].second;
  EXPECT_EQ(all[4], (Event{"debug", "Starting data forwarding"}));
  auto seen = node->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Two text requests reach the node: the authentication, then the connect request.
  EXPECT_EQ(seen[0].request_types.size(), 2u);
  EXPECT_EQ(seen[0].request_types[1], tunnelcore::websocket::MessageType::kText);
  EXPECT_EQ(seen[0].connect_address, "127.0.0.1");
  EXPECT_EQ(seen[0].client_close_code, 1000);
}

TEST_P(WsTunnelTest, SkipsInjectedTextAndJoinsFragments) {
  WsNodeOptions opts;
  opts.inject_text = true;
  opts.fragment_size = 1000;
  auto node = StartNode(opts);
  auto tunnel = MakeTunnel(*node);
  // 300 * 1024 + 7 = 307,207 bytes in 1000-byte fragments gives 307 full fragments plus one of 207
  // bytes, all of which must be joined and kept apart from the injected text.
  const std::string down = Pattern(300 * 1024 + 7, 3);
  auto r = Relay(*tunnel, "hello", down);
  ASSERT_TRUE(r.forward.has_value()) << r.forward.error().Text();
  EXPECT_EQ(r.target_got, "hello");
  EXPECT_TRUE(r.app_got == down) << r.app_got.size();
}

TEST_P(WsTunnelTest, EachWayOfEndingByTheNode) {
  struct Case {
    WsEnd end;
    bool clean;
  };
  // The node's close with 1000 or 1001 counts as a clean end, while an abrupt end makes Forward
  // fail with the abnormal-close code. In all three cases "down" still reaches the application.
  for (const Case& c : {Case{WsEnd::kClose1000, true}, Case{WsEnd::kClose1001, true},
                        Case{WsEnd::kAbrupt, false}}) {
    SCOPED_TRACE(static_cast<int>(c.end));
    WsNodeOptions opts;
    opts.end = c.end;
    auto node = StartNode(opts);
    auto tunnel = MakeTunnel(*node);
    auto r = Relay(*tunnel, "up", "down");
    EXPECT_EQ(r.app_got, "down");
    EXPECT_EQ(r.forward.has_value(), c.clean);
    if (!c.clean) {
      EXPECT_EQ(tunnelcore::websocket::CloseCodeOf(r.forward.error()),
                tunnelcore::websocket::kCloseAbnormal)
          << r.forward.error().Text();
    }
  }
}

TEST_P(WsTunnelTest, RefusedConnectReturnsTheNodesError) {
  WsNodeOptions opts;
  opts.connect_refuse = true;
  opts.refuse_error = "dial tcp: connection refused";
  auto node = StartNode(opts);
  auto tunnel = MakeTunnel(*node);
  auto stream = tunnel->Connect(socks5_protocol::DOMAIN, "localhost", 9);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "dial tcp: connection refused");
  auto events = recorder_->Main();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"tunnel_error", "connect failed: dial tcp: connection refused"}));
  // The WebSocket of the failed connect is closed with 1000, not left open.
  ASSERT_TRUE(node->WaitEnded(1, 5s));
  EXPECT_EQ(node->Seen()[0].client_close_code, 1000);
}

TEST_P(WsTunnelTest, SilentNodeIsBoundedByTheAnswerTimeout) {
  // Silence is tried once during authentication and once during the connect answer, each with a
  // 300ms bound. The 5 s limit is only a loose ceiling to catch a wait that ignores the bound.
  for (bool at_auth : {true, false}) {
    SCOPED_TRACE(at_auth ? "auth" : "connect");
    recorder_->Clear();
    WsNodeOptions opts;
    opts.silent_auth = at_auth;
    opts.silent_connect = !at_auth;
    auto node = StartNode(opts);
    auto tunnel = MakeTunnel(*node, "test-token", 300ms);
    const auto started = Clock::now();
    auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", 9);
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().Text(), "no answer from the server within 300ms");
    EXPECT_TRUE(stream.error().IsTimeout());
    auto events = recorder_->Main();
    ASSERT_FALSE(events.empty());
    if (at_auth) {
      // A silent authentication shows up in the first event, and a silent connect in the last.
      EXPECT_EQ(events.front(), (Event{"tunnel_auth_failed",
                                       "Failed to read auth response: no answer from the server "
                                       "within 300ms"}));
    } else {
      EXPECT_EQ(events.back(), (Event{"tunnel_error",
                                      "Failed to read connect response: no answer from the "
                                      "server within 300ms"}));
    }
  }
}

TEST_P(WsTunnelTest, ForwardRefusesAForeignHandleAndLeavesTheLocalConnection) {
  auto node = StartNode();
  auto tunnel = MakeTunnel(*node);
  WsLocalPair local, other;
  // `other.proxy` is a plain TCP connection rather than a stream returned by Connect, so Forward
  // rejects it.
  auto st = tunnel->Forward(local.proxy, other.proxy);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid stream type");
  EXPECT_EQ(recorder_->Main(), (std::vector<Event>{{"tunnel_error", "invalid stream type"}}));
  // Bytes written on the proxy end still arrive at the application end, which shows the rejection
  // left the local connection open.
  ASSERT_TRUE(tunnelcore::WriteAll(*local.proxy, tunnelcore::AsBytes("still open")).has_value());
  std::string got(10, '\0');
  ASSERT_TRUE(tunnelcore::ReadFull(*local.app, tunnelcore::AsWritableBytes(got)).has_value());
  EXPECT_EQ(got, "still open");
}

TEST_P(WsTunnelTest, ConnectStillWorksAfterStop) {
  auto node = StartNode();
  auto tunnel = MakeTunnel(*node);
  ASSERT_TRUE(tunnel->Start().has_value());
  tunnelcore::tunnel::SetGlobalTunnel(tunnel);
  // Stop clears the global tunnel, yet Connect and Forward on the same object keep working.
  tunnel->Stop();
  EXPECT_EQ(tunnelcore::tunnel::GlobalTunnel(), nullptr);
  auto r = Relay(*tunnel, "after stop", "fine");
  ASSERT_TRUE(r.forward.has_value()) << r.forward.error().Text();
  EXPECT_EQ(r.app_got, "fine");
  EXPECT_EQ(r.target_got, "after stop");
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsTunnelTest,
                         ::testing::Values(Param{false, false}, Param{true, false},
                                           Param{false, true}, Param{true, true}),
                         [](const auto& info) {
                           // Produces names such as "WssBinaryAnswers" and "WsTextAnswers".
                           return std::string(info.param.tls ? "Wss" : "Ws") +
                                  (info.param.binary_answers ? "BinaryAnswers" : "TextAnswers");
                         });

// The default bound, once, without a shortened timeout.
TEST(WsTunnelTimeoutTest, SilentNodeEndsStartAfterTenSeconds) {
  WsNodeOptions opts;
  opts.silent_auth = true;
  auto node = std::move(*WsNode::Start(opts));
  auto tunnel = *tunnelcore::tunnel::NewWssTunnel(node->Url(), "test-token");
  const auto started = Clock::now();
  auto st = tunnel->Start();
  const auto took = Clock::now() - started;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no answer from the server within 10s");
  // The 10 s default answer bound applies here, and the 12 s ceiling leaves 2 s of slack.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
}

TEST(WssTunnelUrlTest, NewWssTunnelTakesHostPortAndScheme) {
  // The scheme comes out lowercased and the path is dropped.
  auto t = tunnelcore::tunnel::NewWssTunnel("WSS://node.example:8443/ignored", "tok");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->server, "node.example:8443");
  EXPECT_EQ((*t)->scheme, "wss");
  EXPECT_EQ((*t)->token, "tok");
  auto no_port = tunnelcore::tunnel::NewWssTunnel("ws://node.example", "tok");
  ASSERT_TRUE(no_port.has_value());
  // With no port in the URL, the server stays as the bare host; no default port is added.
  EXPECT_EQ((*no_port)->server, "node.example");
  EXPECT_FALSE(tunnelcore::tunnel::NewWssTunnel("ws://", "tok").has_value());
  // A URL without a host is refused, and so is a scheme outside ws and wss.
  EXPECT_FALSE(tunnelcore::tunnel::NewWssTunnel("quic://h:1", "tok").has_value());
}

}  // namespace
}  // namespace testnode
