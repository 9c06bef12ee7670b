// The QUIC tunnel (connection manager and tunnel) against the tunnel node, over obfuscated
// datagrams: authentication, connect, relays, reconnection and its spacing, and the node's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "extras/congestion-core/congestion/utils/utils.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/manual_reconnect_clock.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/event_recorder.h"
#include "testing/wait_for.h"
#include "testnode/quic_tunnel_node.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::Context;
using tunnelcore::IoResult;
using tunnelcore::TcpConn;
using tunnelcore::TcpListener;
using tunnelcore::tunnel::ManualReconnectClock;
using tunnelcore::tunnel::QuicTunnelV2;
using ClientEvent = std::pair<std::string, std::string>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kRelayBytes = 8u << 20;  // the sanitizers make every byte slow
constexpr std::size_t kManyRelayBytes = 64u << 10;
#else
constexpr std::size_t kRelayBytes = 64u << 20;
constexpr std::size_t kManyRelayBytes = 512u << 10;
#endif
// Relays at once on one connection, as a browser opens them.
constexpr int kManyRelays = 64;
// Their connect answers queue at the node behind the first relays' data; under a sanitizer on a
// crowded machine the last came after the production 10 s.
constexpr auto kManyRelaysConnectAnswerLimit = std::chrono::minutes(3);

using ClientRecorder = testing_fixtures::EventRecorder;

using testing_fixtures::WaitFor;
constexpr auto kWaitLimit = 5s;

// The byte at `i` of every relayed payload, so each end checks what it got on the fly.
std::byte PatternAt(std::size_t i) { return static_cast<std::byte>((i * 131u + (i >> 13)) & 0xff); }

// A loopback TCP target that serves each connection with a function of its own.
class Target {
 public:
  using Serve = std::function<void(TcpConn&)>;
  explicit Target(Serve serve) : listener_(TcpListener::Listen("127.0.0.1", 0).value()) {
    accept_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([c = *conn, serve] {
          serve(*c);
          c->Close();
        });
      }
    });
  }
  ~Target() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Reads until the end of data, checking the pattern; returns the count of matching bytes in a
// row from the start (all of them when nothing differed).
std::size_t ReadPattern(Conn& conn) {
  std::vector<std::byte> buf(64 * 1024);
  std::size_t n = 0;
  bool intact = true;
  std::size_t good = 0;
  for (;;) {
    IoResult r = conn.Read(buf);
    for (std::size_t k = 0; k < r.count; ++k) {
      if (intact && buf[k] != PatternAt(n + k)) intact = false;
      if (intact) ++good;
    }
    n += r.count;
    if (r.error) return good;
  }
}

tunnelcore::Status WritePattern(Conn& conn, std::size_t bytes) {
  std::vector<std::byte> chunk(64 * 1024);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    for (std::size_t k = 0; k < n; ++k) chunk[k] = PatternAt(sent + k);
    if (auto st = tunnelcore::WriteAll(conn, std::span(chunk).first(n)); !st) return st;
    sent += n;
  }
  return tunnelcore::Ok();
}

void Echo(TcpConn& c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = c.Read(buf);
    if (r.count > 0 && !tunnelcore::WriteAll(c, std::span(buf).first(r.count))) break;
    if (r.error) break;
  }
  (void)c.CloseWrite();
}

// Both ends of a local connection: `app` is the application, `proxy` what Forward gets.
struct LocalPair {
  std::shared_ptr<TcpConn> app;
  std::shared_ptr<TcpConn> proxy;
  LocalPair() {
    auto listener = TcpListener::Listen("127.0.0.1", 0).value();
    app = tunnelcore::DialTcp("127.0.0.1", listener->Port(), 5s).value();
    proxy = listener->Accept().value();
  }
};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class QuicTunnelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<ClientRecorder>();
    tunnelcore::event::RegisterListener(recorder_);
  }
  void TearDown() override {
    tunnelcore::tunnel::TunnelStop();
    tunnelcore::event::RegisterListener(nullptr);
  }

  std::unique_ptr<QuicTunnelNode> StartNode(QuicTunnelNodeOptions o = {}) {
    auto node = QuicTunnelNode::Start(std::move(o));
    EXPECT_TRUE(node) << node.error().Text();
    return node ? std::move(*node) : nullptr;
  }

  tunnelcore::tunnel::QuicTunnelV2Options Options() {
    tunnelcore::tunnel::QuicTunnelV2Options o;
    o.manager.extra_root_pems = {QuicTunnelNode::CaPem()};
    o.manager.clock = clock_;
    return o;
  }
  tunnelcore::tunnel::QuicTunnelV2Config Config(const QuicTunnelNode& node) {
    auto c = tunnelcore::tunnel::DefaultQuicTunnelV2Config();
    c.Server = node.Server();
    c.Token = "test-token";
    return c;
  }
  std::shared_ptr<QuicTunnelV2> Started(const QuicTunnelNode& node) {
    return Started(node, Options());
  }
  std::shared_ptr<QuicTunnelV2> Started(const QuicTunnelNode& node,
                                        tunnelcore::tunnel::QuicTunnelV2Options options) {
    auto t = tunnelcore::tunnel::NewQuicTunnelV2(Config(node), std::move(options));
    auto st = t->Start();
    EXPECT_TRUE(st) << st.error().Text();
    return t;
  }

  // Kills the node's connections and waits until the tunnel has noticed.
  void Kill(QuicTunnelNode& node, QuicTunnelV2& tunnel) {
    node.Kill();
    ASSERT_TRUE(WaitFor([&] { return !tunnel.connMgr().Connected(); }, kWaitLimit));
  }

  std::shared_ptr<ClientRecorder> recorder_;
  std::shared_ptr<ManualReconnectClock> clock_ = std::make_shared<ManualReconnectClock>();
};

TEST_F(QuicTunnelClientTest, StartAuthenticatesAndStopClosesOnce) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  const auto before = std::chrono::system_clock::now();
  auto tunnel = Started(*node);
  EXPECT_THAT(recorder_->Main(),
              ElementsAre(Pair("tunnel_auth_success", "auth success: welcome"),
                          Pair("tunnel_reconnected", "reconnected successfully"),
                          Pair("tunnel_connected", "QUIC V2 tunnel started successfully")));
  auto stats = node->Stats();
  ASSERT_EQ(stats.auths.size(), 1u);
  EXPECT_EQ(stats.auths[0].version, 1u);
  EXPECT_EQ(stats.auths[0].client_id, "quic-v2-client");
  EXPECT_EQ(stats.auths[0].token, "test-token");
  const auto sent =
      std::chrono::system_clock::time_point(std::chrono::seconds(stats.auths[0].timestamp));
  EXPECT_LE(std::chrono::abs(sent - before), 60s);
  EXPECT_EQ(stats.quic.alpn_selected, std::vector<std::string>{"h3"});
  EXPECT_EQ(tunnel->GetStats()["conn_version"], 1);
  EXPECT_EQ(tunnel->GetStats()["congestion_controller"], "bbr");

  auto again = tunnel->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tunnel already running");

  recorder_->Clear();
  tunnel->Stop();
  tunnel->Stop();
  EXPECT_THAT(recorder_->Main(),
              ElementsAre(Pair("tunnel_disconnected", "QUIC V2 tunnel disconnected")));
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.quic.closes_received.empty(); }, 5s));
  std::this_thread::sleep_for(50ms);  // room for a second close that must not come
  stats = node->Stats();
  ASSERT_EQ(stats.quic.closes_received.size(), 1u);
  EXPECT_TRUE(stats.quic.closes_received[0].application);
  EXPECT_EQ(stats.quic.closes_received[0].code, 0u);
  EXPECT_EQ(stats.quic.closes_received[0].reason, "close");

  // Stopped: no stream is opened any more.
  const auto streams = node->Stats().quic.streams_opened_by_client;
  auto c = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", 9);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tunnel not running");
  EXPECT_EQ(node->Stats().quic.streams_opened_by_client, streams);
}

// How a start fails when the node does not let the connection in.
struct AuthFailure {
  const char* name;
  QuicTunnelSwitches switches;
  std::vector<ClientEvent> events;
  std::string error;  // a prefix of Start's error
};

class QuicTunnelAuthFailureTest : public QuicTunnelClientTest,
                                  public ::testing::WithParamInterface<AuthFailure> {};

TEST_P(QuicTunnelAuthFailureTest, StartFailsAndClosesWithAuthFailed) {
  QuicTunnelNodeOptions o;
  o.switches = GetParam().switches;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto options = Options();
  options.manager.auth_timeout = 300ms;
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(Config(*node), options);
  auto st = tunnel->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith(GetParam().error));
  auto events = recorder_->Main();
  ASSERT_EQ(events.size(), GetParam().events.size() + 1);
  for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
    EXPECT_EQ(events[i].first, GetParam().events[i].first);
    EXPECT_THAT(events[i].second, StartsWith(GetParam().events[i].second));
  }
  EXPECT_EQ(events.back(), ClientEvent("tunnel_error", st.error().Text()));
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.quic.closes_received.empty(); }, 5s));
  const auto close = node->Stats().quic.closes_received.at(0);
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "auth failed");
  auto c = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", 9);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tunnel not running");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicTunnelAuthFailureTest,
    ::testing::Values(
        AuthFailure{
            "rejected",
            {.reject_token = true},
            {{"tunnel_auth_error", "invalid token"},
             {"tunnel_auth_failed", "reconnect auth failed: authentication failed: invalid token"}},
            "initial connection failed: authentication failed: authentication failed: "
            "invalid token"},
        AuthFailure{"silent",
                    {.silent_auth = true},
                    {{"tunnel_auth_failed", "auth timeout"},
                     {"tunnel_auth_failed", "reconnect auth failed: 认证响应超时"}},
                    "initial connection failed: authentication failed: 认证响应超时"},
        AuthFailure{"oversized",
                    {.oversized_auth = true},
                    {{"tunnel_auth_failed",
                      "reconnect auth failed: read auth response failed: 消息过大: "}},
                    "initial connection failed: authentication failed: read auth response "
                    "failed: 消息过大: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The tunnel manager's own factory: a server URL without a port fails before any datagram, and
// a node whose certificate the system does not trust is refused.
TEST_F(QuicTunnelClientTest, ManagerFactoryDialsOnlyANamedPortAndVerifiesTheNode) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto factory = tunnelcore::tunnel::DefaultTunnelFactory();
  int pauses = 0;
  factory.sleep = [&](std::chrono::milliseconds) { ++pauses; };
  auto st = tunnelcore::tunnel::TunnelCreate("quic://127.0.0.1,quic://" + node->Server(),
                                             "test-token", factory);
  ASSERT_TRUE(st);
  EXPECT_EQ(pauses, 2);
  std::vector<std::string> failed;
  for (const auto& [type, data] : recorder_->All()) {
    if (type == "tunnel_conned_failed") failed.push_back(data);
  }
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0],
            "127.0.0.1,initial connection failed: create new connection failed: resolve server "
            "address failed: address 127.0.0.1: missing port in address");
  EXPECT_THAT(failed[1], StartsWith(node->Server() +
                                    ",initial connection failed: create new connection failed: "
                                    "QUIC dial with obfuscation failed: "));
  // Only the second entry reached the node (its counters may trail the client's failure).
  EXPECT_TRUE(node->WaitFor([](const auto& s) { return s.quic.datagrams_received > 0; }, 5s));
  const auto stats = node->Stats();
  EXPECT_EQ(stats.quic.handshakes_completed, 0u);
  EXPECT_EQ(tunnelcore::tunnel::GlobalTunnel(), nullptr);
}

// A server URL through the manager: the event order of a start, and the congestion controller
// that the URL selects, seen through the controllers' debug lines.
struct ControllerCase {
  const char* name;
  std::string query;
  std::string runs;    // the debug line tag expected
  std::string absent;  // the one that must not show
  std::string stats_name;
};

class QuicTunnelControllerTest : public QuicTunnelClientTest,
                                 public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(QuicTunnelControllerTest, UrlSelectsTheController) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target echo(Echo);
  std::mutex lines_mu;
  std::vector<std::string> lines;
  auto factory = tunnelcore::tunnel::DefaultTunnelFactory();
  factory.make_quic = [&](const tunnelcore::tunnel::QuicTunnelV2Config& config)
      -> tunnelcore::Result<std::shared_ptr<tunnelcore::tunnel::Tunnel>> {
    auto o = Options();
    o.manager.congestion_debug.enabled = true;
    o.manager.congestion_debug.sink = [&](std::string_view line) {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(line);
    };
    return std::shared_ptr<tunnelcore::tunnel::Tunnel>(
        tunnelcore::tunnel::NewQuicTunnelV2(config, o));
  };
  factory.sleep = [](std::chrono::milliseconds) {};
  const std::string url = "quic://" + node->Server() + GetParam().query;
  ASSERT_TRUE(tunnelcore::tunnel::TunnelCreate(url, "test-token", factory));
  std::vector<ClientEvent> start;
  for (const auto& e : recorder_->All()) {
    if (e.first != "debug" || e.second.starts_with("Start")) start.push_back(e);
  }
  EXPECT_THAT(start, ElementsAre(Pair("debug", "Start QUIC V2 Tunnel"),
                                 Pair("tunnel_auth_success", "auth success: welcome"),
                                 Pair("tunnel_reconnected", "reconnected successfully"),
                                 Pair("tunnel_connected", "QUIC V2 tunnel started successfully"),
                                 Pair("tunnel_conned_success", node->Server()),
                                 Pair("debug", "Start Tunnel Success")));
  auto tunnel = tunnelcore::tunnel::GlobalTunnel();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->GetStats()["congestion_controller"], GetParam().stats_name);

  // Some acknowledged traffic, so both controllers have had something to say.
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_TRUE(WritePattern(**stream, 256 * 1024));
  ASSERT_TRUE((*stream)->CloseWrite());
  EXPECT_EQ(ReadPattern(**stream), 256u * 1024);
  auto has = [&](const std::string& tag) {
    std::lock_guard lock(lines_mu);
    for (const auto& l : lines) {
      if (l.starts_with("[" + tag + "] ")) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return has(GetParam().runs); }, kWaitLimit));
  EXPECT_FALSE(has(GetParam().absent));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicTunnelControllerTest,
    ::testing::Values(ControllerCase{"NoBandwidth", "", "BBRSender", "FixedRateSender", "bbr"},
                      ControllerCase{"CongestionNameAlone", "?congestion=fixedrate", "BBRSender",
                                     "FixedRateSender", "bbr"},
                      ControllerCase{"Bandwidth", "?bandwidth=50000000", "FixedRateSender",
                                     "BBRSender", "fixedrate"}),
    [](const auto& info) { return std::string(info.param.name); });

// The datagram key a server URL names, and none at all: client and node agree, so the tunnel
// starts and carries data.
TEST_F(QuicTunnelClientTest, OwnKeyAndNoKeyBothConnect) {
  const std::optional<std::string> keys[] = {std::string("a key of our own"), std::nullopt};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.value_or("(none)"));
    QuicTunnelNodeOptions o;
    o.quic.obfuscation_key = key;
    auto node = StartNode(o);
    ASSERT_TRUE(node);
    Target echo(Echo);
    auto config = Config(*node);
    config.ObfuscationKey = key.value_or("");
    auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, Options());
    auto st = tunnel->Start();
    ASSERT_TRUE(st) << st.error().Text();
    auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port());
    ASSERT_TRUE(stream) << stream.error().Text();
    ASSERT_TRUE(WritePattern(**stream, 50'000));
    ASSERT_TRUE((*stream)->CloseWrite());
    EXPECT_EQ(ReadPattern(**stream), 50'000u);
  }
}

// A rate the fixed-rate controller refuses leaves BBR running rather than no controller of ours.
TEST_F(QuicTunnelClientTest, UnusableFixedRateFallsBackToBbr) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto config = Config(*node);
  config.SendBps = tunnelcore::congestion::kMaxFixedRate + 1;
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, Options());
  ASSERT_TRUE(tunnel->Start());
  EXPECT_EQ(tunnel->GetStats()["congestion_controller"], "bbr");
}

TEST_F(QuicTunnelClientTest, RefusedConnectReleasesTheStream) {
  QuicTunnelNodeOptions o;
  o.switches.connect_refuse = true;
  o.quic.max_streams_bidi = 2;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto tunnel = Started(*node);
  // More refusals than the node lets streams be open at once: each stream must have gone.
  for (int i = 0; i < 6; ++i) {
    auto c = tunnel->Connect(socks5_protocol::DOMAIN, "example.test", 80);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "connect failed: target refused by node");
  }
  const auto stats = node->Stats();
  EXPECT_EQ(stats.connect_requests, 6u);
  ASSERT_FALSE(stats.connects.empty());
  EXPECT_EQ(stats.connects[0].addr_type, socks5_protocol::DOMAIN);
  EXPECT_EQ(stats.connects[0].address, "example.test");
  EXPECT_EQ(stats.connects[0].port, 80u);
  EXPECT_EQ(stats.quic.connections_accepted, 1u);
}

// The node takes the request and never answers (or answers with a frame over the limit): the
// caller is let go and the stream released.
TEST_F(QuicTunnelClientTest, ConnectAnswerIsBoundedAndChecked) {
  QuicTunnelNodeOptions o;
  o.switches.silent_connect = true;
  o.quic.max_streams_bidi = 2;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  auto options = Options();
  options.connect_response_timeout = 200ms;
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(Config(*node), options);
  ASSERT_TRUE(tunnel->Start());
  for (int i = 0; i < 3; ++i) {
    auto c = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", 9);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "read connect response failed: i/o timeout");
  }
  node->SetSwitches({.oversized_connect = true});
  auto c = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", 9);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), StartsWith("read connect response failed: 消息过大: "));
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 1);
}

TEST_F(QuicTunnelClientTest, UploadArrivesWholeAndIsCounted) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  std::atomic<std::size_t> got{0};
  Target sink([&](TcpConn& c) { got = ReadPattern(c); });
  auto tunnel = Started(*node);
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", sink.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  LocalPair local;
  tunnelcore::tunnel::SnapshotAndResetUpload();
  std::thread app([&] {
    EXPECT_TRUE(WritePattern(*local.app, kRelayBytes));
    (void)local.app->CloseWrite();
    std::vector<std::byte> buf(1024);
    while (local.app->Read(buf).ok()) {
    }
  });
  auto st = tunnel->Forward(local.proxy, *stream);
  app.join();
  EXPECT_TRUE(st) << st.error().Text();
  // The tail sent just before our end of data reaches the target too.
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return s.relays_active == 0; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return got == kRelayBytes; }, 10s)) << got;
  EXPECT_EQ(tunnelcore::tunnel::SnapshotAndResetUpload(), static_cast<std::int64_t>(kRelayBytes));
  EXPECT_EQ(node->Stats().relayed_to_target, kRelayBytes);
}

// Many relays at once on the one connection, each byte-exact, toward the target and from it;
// also through a node whose receive queue drops what comes beyond a few hundred datagrams
// between its reads, as servers commonly do.
struct ManyRelaysCase {
  const char* name;
  bool upload;
  std::size_t receive_queue;  // 0: the node takes whatever comes
};

class QuicTunnelManyRelaysTest : public QuicTunnelClientTest,
                                 public ::testing::WithParamInterface<ManyRelaysCase> {};

TEST_P(QuicTunnelManyRelaysTest, EveryRelayArrivesWhole) {
  const ManyRelaysCase c = GetParam();
  QuicTunnelNodeOptions options;
  options.quic.receive_queue = c.receive_queue;
  auto node = StartNode(options);
  ASSERT_TRUE(node);
  std::mutex mu;
  std::vector<std::size_t> target_got;
  Target target([&](TcpConn& conn) {
    if (!c.upload) {
      (void)WritePattern(conn, kManyRelayBytes);
      return;
    }
    const std::size_t got = ReadPattern(conn);
    std::lock_guard lock(mu);
    target_got.push_back(got);
  });
  auto tunnel_options = Options();
  tunnel_options.connect_response_timeout = kManyRelaysConnectAnswerLimit;
  auto tunnel = Started(*node, std::move(tunnel_options));
  std::vector<std::size_t> app_got(kManyRelays, 0);
  std::vector<std::string> failures(kManyRelays);
  std::vector<std::thread> relays;
  for (int i = 0; i < kManyRelays; ++i) {
    relays.emplace_back([&, i] {
      auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", target.Port());
      if (!stream) {
        failures[i] = "connect: " + stream.error().Text();
        return;
      }
      LocalPair local;
      std::thread app([&] {
        if (c.upload) {
          (void)WritePattern(*local.app, kManyRelayBytes);
          (void)local.app->CloseWrite();
        }
        app_got[i] = ReadPattern(*local.app);
        local.app->Close();
      });
      auto st = tunnel->Forward(local.proxy, *stream);
      app.join();
      if (!st) failures[i] = "forward: " + st.error().Text();
    });
  }
  for (auto& r : relays) r.join();
  for (int i = 0; i < kManyRelays; ++i) EXPECT_EQ(failures[i], "") << "relay " << i;
  if (c.upload) {
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return target_got.size() == static_cast<std::size_t>(kManyRelays);
        },
        10s));
    std::lock_guard lock(mu);
    EXPECT_THAT(target_got, ::testing::Each(kManyRelayBytes));
  } else {
    EXPECT_THAT(app_got, ::testing::Each(kManyRelayBytes));
  }
  const QuicTunnelNodeStats stats = node->Stats();
  EXPECT_EQ(c.upload ? stats.relayed_to_target : stats.relayed_to_client,
            kManyRelays * kManyRelayBytes);
  EXPECT_EQ(stats.quic.connections_accepted, 1u) << "all on the one connection";
  if (c.receive_queue == 0) {
    EXPECT_EQ(stats.quic.datagrams_dropped_queue_full, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, QuicTunnelManyRelaysTest,
                         ::testing::Values(ManyRelaysCase{"Upload", true, 0},
                                           ManyRelaysCase{"Download", false, 0},
                                           ManyRelaysCase{"UploadBoundedQueue", true, 256},
                                           ManyRelaysCase{"DownloadBoundedQueue", false, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request, the end of it, then the whole answer: the end of the application's data ends only
// its direction.
TEST_F(QuicTunnelClientTest, HalfClosedApplicationStillGetsTheAnswer) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  std::atomic<std::size_t> request{0};
  Target server([&](TcpConn& c) {
    request = ReadPattern(c);
    (void)WritePattern(c, 1u << 20);
  });
  auto tunnel = Started(*node);
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", server.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  LocalPair local;
  std::size_t answer = 0;
  std::thread app([&] {
    EXPECT_TRUE(WritePattern(*local.app, 100'000));
    (void)local.app->CloseWrite();
    answer = ReadPattern(*local.app);
  });
  auto st = tunnel->Forward(local.proxy, *stream);
  app.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(request, 100'000u);
  EXPECT_EQ(answer, 1u << 20);
}

TEST_F(QuicTunnelClientTest, DownloadArrivesWholeAndIsCounted) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target source([](TcpConn& c) { (void)WritePattern(c, kRelayBytes); });
  auto tunnel = Started(*node);
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", source.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  LocalPair local;
  tunnelcore::tunnel::SnapshotAndResetDownload();
  std::size_t got = 0;
  std::thread app([&] {
    got = ReadPattern(*local.app);  // ends when the node's end of data is passed on
    local.app->Close();
  });
  auto st = tunnel->Forward(local.proxy, *stream);
  app.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got, kRelayBytes);
  EXPECT_EQ(tunnelcore::tunnel::SnapshotAndResetDownload(), static_cast<std::int64_t>(kRelayBytes));
  EXPECT_EQ(node->Stats().relayed_to_client, kRelayBytes);
}

// The target ends first: the application sees the end, answers, and the relay ends cleanly,
// with the debug events of both halves.
TEST_F(QuicTunnelClientTest, NodeEndingFirstEndsTheRelayCleanly) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  std::atomic<std::size_t> target_got{0};
  Target target([&](TcpConn& c) {
    (void)WritePattern(c, 100'000);
    (void)c.CloseWrite();
    target_got = ReadPattern(c);
  });
  auto config = Config(*node);
  config.Debug = true;
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, Options());
  ASSERT_TRUE(tunnel->Start());
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", target.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  LocalPair local;
  std::size_t app_got = 0;
  std::thread app([&] {
    app_got = ReadPattern(*local.app);
    EXPECT_TRUE(WritePattern(*local.app, 5'000));
    local.app->Close();
  });
  recorder_->Clear();
  auto st = tunnel->Forward(local.proxy, *stream);
  app.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(app_got, 100'000u);
  ASSERT_TRUE(WaitFor([&] { return target_got == 5'000; }, kWaitLimit)) << target_got;
  ASSERT_TRUE(WaitFor([&] { return recorder_->Count("debug") >= 4; }, kWaitLimit));
  std::vector<std::string> debug;
  for (const auto& [type, data] : recorder_->All()) {
    if (type == "debug") debug.push_back(data);
  }
  EXPECT_THAT(debug, ::testing::UnorderedElementsAre("download done", "upload done",
                                                     "Forwarding done", "stream context closed"));
}

// The application goes away while the node still sends: Forward ends with the download half's
// error and the node sees the stream abandoned.
TEST_F(QuicTunnelClientTest, LocalClosingFirstEndsTheRelay) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target talker([](TcpConn& c) { (void)WritePattern(c, std::size_t{1} << 40); });
  auto tunnel = Started(*node);
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", talker.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  LocalPair local;
  std::thread app([&] {
    std::vector<std::byte> buf(64 * 1024);
    std::size_t n = 0;
    while (n < (1u << 20)) {
      auto r = local.app->Read(buf);
      if (!r.ok()) break;
      n += r.count;
    }
    // Closed for good, descriptor and all: a socket only shut down, with its receive window
    // full of unread bytes, never answers the relay's next write with a reset, and the relay
    // would wait for room as it would over a direct connection.
    local.app->Close();
    local.app.reset();
  });
  auto st = tunnel->Forward(local.proxy, *stream);
  app.join();
  EXPECT_FALSE(st);
  EXPECT_TRUE(node->WaitFor([](const auto& s) { return s.relays_active == 0; }, 5s));
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 1);
  EXPECT_TRUE(tunnel->connMgr().Connected());
}

TEST_F(QuicTunnelClientTest, KilledConnectionIsReplacedByTheNextConnect) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target echo(Echo);
  auto tunnel = Started(*node);
  const int descriptors = OpenDescriptors();
  Kill(*node, *tunnel);
  clock_->Advance(3s);
  recorder_->Clear();
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_THAT(recorder_->Main(),
              ElementsAre(Pair("tunnel_auth_success", "auth success: welcome"),
                          Pair("tunnel_reconnected", "reconnected successfully")));
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 2);
  EXPECT_EQ(node->Stats().quic.connections_accepted, 2u);
  // The old connection's socket and threads are gone with it.
  (*stream)->Close();
  stream->reset();
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }, kWaitLimit))
      << OpenDescriptors();
}

// The node vanishes (drops every datagram) until the connection has timed out, then comes back.
TEST_F(QuicTunnelClientTest, VanishedNodeIsReconnectedWhenBack) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target echo(Echo);
  auto config = Config(*node);
  config.MaxIdleTimeout = 500ms;
  config.KeepAlivePeriod = 100ms;
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, Options());
  ASSERT_TRUE(tunnel->Start());
  node->BlackHole(true);
  ASSERT_TRUE(WaitFor([&] { return !tunnel->connMgr().Connected(); }, kWaitLimit));
  node->BlackHole(false);
  clock_->Advance(3s);
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port());
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 2);
}

TEST_F(QuicTunnelClientTest, SpacingHoldsTheCallerBackWithoutSpinning) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target echo(Echo);
  auto tunnel = Started(*node);
  Kill(*node, *tunnel);

  // Within 3 s of the last reconnection: held until the clock says 3 s have passed.
  tunnelcore::Result<tunnelcore::tunnel::StreamHandle> held = tunnelcore::Fail("not run");
  std::thread caller(
      [&] { held = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port()); });
  ASSERT_TRUE(clock_->WaitForWaiters(1, 5s));
  EXPECT_EQ(node->Stats().quic.connections_accepted, 1u);
  clock_->Advance(2s);
  EXPECT_TRUE(clock_->WaitForWaiters(1, 20ms));
  EXPECT_EQ(node->Stats().quic.connections_accepted, 1u);
  clock_->Advance(1s);
  caller.join();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 2);

  // A caller whose context ends while held gets the context's error, and nothing reconnects.
  Kill(*node, *tunnel);
  auto ctx = Context::WithCancel(Context::Background());
  tunnelcore::Result<std::shared_ptr<quic::Stream>> got = tunnelcore::Fail("not run");
  std::thread canceled([&] { got = tunnel->connMgr().GetStreamWithRetry(ctx); });
  ASSERT_TRUE(clock_->WaitForWaiters(1, 5s));
  ctx->Cancel();
  canceled.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
  EXPECT_EQ(node->Stats().quic.connections_accepted, 2u);
}

TEST_F(QuicTunnelClientTest, TwoFailedOpensShareOneReconnection) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  Target echo(Echo);
  auto tunnel = Started(*node);
  Kill(*node, *tunnel);
  clock_->Advance(3s);
  // Hold the reconnection just before its connection is installed until the other caller
  // waits for it.
  std::atomic<bool> saw_waiter{false};
  recorder_->SetHook([&](const std::string& type, const std::string&) {
    if (type != "tunnel_auth_success") return;
    saw_waiter = WaitFor([&] { return tunnel->connMgr().WaitingForReconnect() == 1; }, kWaitLimit);
  });
  tunnelcore::Result<tunnelcore::tunnel::StreamHandle> a = tunnelcore::Fail("not run");
  tunnelcore::Result<tunnelcore::tunnel::StreamHandle> b = tunnelcore::Fail("not run");
  std::thread ta([&] { a = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port()); });
  std::thread tb([&] { b = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port()); });
  ta.join();
  tb.join();
  recorder_->SetHook(nullptr);
  EXPECT_TRUE(saw_waiter);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 2);
  EXPECT_EQ(node->Stats().quic.connections_accepted, 2u);
  EXPECT_EQ(recorder_->Count("tunnel_reconnected"), 2);  // the start's and the one replacement
}

// Waiting at the node's stream limit until the caller's time is up leaves the connection and
// its streams alone.
TEST_F(QuicTunnelClientTest, StreamLimitWaitKeepsTheConnection) {
  QuicTunnelNodeOptions o;
  o.quic.max_streams_bidi = 1;
  auto node = StartNode(o);
  ASSERT_TRUE(node);
  Target echo(Echo);
  auto tunnel = Started(*node);
  clock_->Advance(1h);  // nothing may be held back by the spacing here
  auto first = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", echo.Port());
  ASSERT_TRUE(first) << first.error().Text();
  auto got =
      tunnel->connMgr().GetStreamWithRetry(Context::WithTimeout(Context::Background(), 300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context deadline exceeded");
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 1);
  EXPECT_EQ(node->Stats().quic.connections_accepted, 1u);
  // The first stream still carries data.
  ASSERT_TRUE(WritePattern(**first, 10'000));
  ASSERT_TRUE((*first)->CloseWrite());
  EXPECT_EQ(ReadPattern(**first), 10'000u);
}

// A tunnel stopped while a reconnection authenticates does not keep that connection.
TEST_F(QuicTunnelClientTest, ReconnectionFinishingAfterCloseIsNotInstalled) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  auto tunnel = Started(*node);
  Kill(*node, *tunnel);
  clock_->Advance(3s);
  recorder_->SetHook([&](const std::string& type, const std::string&) {
    if (type == "tunnel_auth_success") tunnel->connMgr().Close();
  });
  auto got = tunnel->connMgr().GetStreamWithRetry(Context::Background());
  recorder_->SetHook(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 1);
  EXPECT_FALSE(tunnel->connMgr().Connected());
  EXPECT_EQ(recorder_->Count("tunnel_reconnected"), 1);
  ASSERT_TRUE(node->WaitFor(
      [](const auto& s) {
        for (const auto& c : s.quic.closes_received) {
          if (c.connection == 2) return true;
        }
        return false;
      },
      5s));
  for (const auto& c : node->Stats().quic.closes_received) {
    if (c.connection == 2) {
      EXPECT_EQ(c.reason, "close");
    }
  }
  EXPECT_TRUE(node->WaitFor([](const auto& s) { return s.quic.connections_active == 0; }, 5s));
}

}  // namespace
}  // namespace testnode
