/*
 * Exercises the server-list manager with a factory whose makers return fakes and whose sleep only
 * records the pause, so there is no network and no real wait. A recorder keeps every event, and
 * each test picks out the types it checks. Every fixture test starts and ends with an empty global
 * tunnel slot. Table tests also pin parseSize and ParseServerUrl on their own.
 */
#include "sdk2/tunnel/tunnel_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sdk2/tunnel/event/event.h"
#include "testing/event_recorder.h"

namespace tunnelcore::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using ManagerEvents = std::vector<std::pair<std::string, std::string>>;

using Recorder = testing_fixtures::EventRecorder;

// A tunnel whose Start fails with the given text, or succeeds when none is given. stops counts its
// Stop calls.
class FakeTunnel : public Tunnel {
 public:
  explicit FakeTunnel(std::optional<std::string> start_error) : error_(std::move(start_error)) {}
  Result<StreamHandle> Connect(protocol::AddressType, const std::string&, std::uint32_t) override {
    return Fail("unused");
  }
  Status Forward(std::shared_ptr<Conn>, StreamHandle) override { return Ok(); }
  nlohmann::json GetStats() override { return {}; }
  std::string GetType() override { return "fake"; }
  Status Start() override {
    if (error_) return Fail(*error_);
    return Ok();
  }
  void Stop() override { ++stops; }
  int stops = 0;

 private:
  std::optional<std::string> error_;
};

class TunnelManagerTest : public ::testing::Test {
 protected:
  // The recorder is registered before anything runs, so every event of the test is kept.
  void SetUp() override {
    recorder_ = std::make_shared<Recorder>();
    event::RegisterListener(recorder_);
    SetGlobalTunnel(nullptr);
    factory_.make_quic =
        [this](const QuicTunnelV2Config& config) -> Result<std::shared_ptr<Tunnel>> {
      quic_configs.push_back(config);
      // The fake's outcome depends only on the host part, so "up.test:443" starts and "down:1"
      // does not.
      return std::make_shared<FakeTunnel>(Outcome(config.Server));
    };
    factory_.make_wss = [this](const std::string& server, const std::string&,
                               const std::string& scheme) -> Result<std::shared_ptr<Tunnel>> {
      wss_made.push_back(scheme + " " + server);
      return std::make_shared<FakeTunnel>(Outcome(server));
    };
    // Records the requested pause instead of sleeping, which lets tests count the entries that
    // failed to start.
    factory_.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
  void TearDown() override {
    // Unregisters the recorder and drops any installed tunnel, so the next test starts empty.
    event::RegisterListener(nullptr);
    SetGlobalTunnel(nullptr);
  }

  // Servers whose host starts with "up" start; the others fail with "dial refused".
  static std::optional<std::string> Outcome(const std::string& host) {
    if (host.starts_with("up")) return std::nullopt;
    return "dial refused";
  }

  // The recorded events of the given types only; the tests compare them in firing order.
  ManagerEvents Only(const std::vector<std::string>& types) const { return recorder_->Of(types); }

  std::shared_ptr<Recorder> recorder_;
  TunnelFactory factory_;
  std::vector<QuicTunnelV2Config> quic_configs;
  std::vector<std::string> wss_made;
  std::vector<std::chrono::milliseconds> pauses;
};

// Each case expects either a byte count or the exact error text.
TEST(ParseSize, Cases) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"32kb", 32768, ""},
      {"2048", 2048, ""},
      {" 8MB\t", 8u << 20, ""},
      {"1GB", 1u << 30, ""},
      {"\u30008mb\u3000", 8u << 20, ""},
      {"", std::nullopt, "empty size string"},
      {"1 GB", std::nullopt, "invalid number in size: 1 "},
      {"1.5MB", std::nullopt, "invalid number in size: 1.5"},
      {"-1KB", std::nullopt, "invalid number in size: -1"},
      {"KB", std::nullopt, "invalid number in size: "},
      {"10B", std::nullopt, "invalid size format: 10B (supported units:  KB, MB, GB)"},
      {"abc", std::nullopt, "invalid size format: ABC (supported units:  KB, MB, GB)"},
      // A product beyond 64 bits is a bad number, not a wrapped-around size.
      {"18014398509481984KB", std::nullopt, "invalid number in size: 18014398509481984"},
      {"18446744073709551615", 18446744073709551615ull, ""},
  };
  for (const auto& c : cases) {
    auto got = parseSize(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

TEST(ParseServerUrl, HostPartAndScheme) {
  struct Case {
    std::string entry, scheme, host, query;
  };
  const std::vector<Case> cases = {
      {"quic://node.test:443?bandwidth=5", "quic", "node.test:443", "bandwidth=5"},
      {"WSS://Node.test", "wss", "Node.test", ""},
      {"wss://user@node.test:8443/path#frag", "wss", "node.test:8443", ""},
      {"quic://[::1]:4433", "quic", "[::1]:4433", ""},
      {"wss://", "wss", "", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseServerUrl(c.entry);
    ASSERT_TRUE(url.has_value()) << c.entry;
    EXPECT_EQ(url->scheme, c.scheme) << c.entry;
    EXPECT_EQ(url->host, c.host) << c.entry;
    EXPECT_EQ(url->query, c.query) << c.entry;
  }
  // A space in the authority is an invalid character, so parsing fails.
  EXPECT_FALSE(ParseServerUrl("quic://node test:1").has_value());
}

// The query lists keys in an order unlike the code's. The debug events still follow the code: key,
// congestion, windows, streams, then buffer size.
TEST_F(TunnelManagerTest, QuicQueryKeysInTableOrder) {
  auto url = ParseServerUrl(
      "quic://up.test:443?buffer_size=64KB&max_incoming_streams=x&conn_max_window=1+GB"
      "&conn_init_window=16mb&stream_max_window=&stream_init_window=4MB&bandwidth=abc"
      "&congestion=cubic&obfuscation=s%20ecret&obfuscation=second");
  ASSERT_TRUE(url.has_value());
  // The repeated key keeps its first, percent-decoded value, and "1+GB" decodes to "1 GB" and
  // fails. The empty stream_max_window and the unparsable bandwidth leave defaults without any
  // debug event.
  auto config = QuicConfigFromUrl(*url, "tok");
  EXPECT_EQ(config.Server, "up.test:443");
  EXPECT_EQ(config.Token, "tok");
  EXPECT_TRUE(config.Debug);
  EXPECT_EQ(config.ObfuscationKey, "s ecret");
  EXPECT_EQ(config.CongestionControl, "cubic");
  EXPECT_EQ(config.SendBps, 0u);
  EXPECT_EQ(config.InitialStreamReceiveWindow, 4u << 20);
  EXPECT_EQ(config.MaxStreamReceiveWindow, 8u << 20);
  EXPECT_EQ(config.InitialConnectionReceiveWindow, 16u << 20);
  EXPECT_EQ(config.MaxConnectionReceiveWindow, 20u << 20);
  EXPECT_EQ(config.MaxIncomingStreams, 100);
  EXPECT_EQ(config.BufferSize, "32KB");
  EXPECT_THAT(Only({"debug"}),
              ElementsAre(Pair("debug", "启用流量混淆"), Pair("debug", "拥塞控制: cubic"),
                          Pair("debug", "流初始窗口: 4MB (4194304 bytes)"),
                          Pair("debug", "连接初始窗口: 16mb (16777216 bytes)"),
                          Pair("debug", "解析conn_max_window失败: invalid number in size: 1 "),
                          Pair("debug",
                               "解析max_incoming_streams失败: strconv.ParseInt: parsing \"x\": "
                               "invalid syntax"),
                          Pair("debug", "无效的buffer_size: 64KB (支持: 16KB, 32KB)")));
}

// Pins the accepted range at 2^40 bps inclusive. Values past that limit, one past int64 and a
// negative one all leave SendBps at 0.
TEST_F(TunnelManagerTest, BandwidthTakenOnlyWhenSane) {
  for (auto [value, expected] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"1250000", 1250000},
                                                          {"1099511627776", 1099511627776},  // 2^40
                                                          {"1099511627777", 0},
                                                          {"9223372036854775808", 0},
                                                          {"-5", 0}}) {
    auto config = QuicConfigFromUrl(*ParseServerUrl("quic://up:1?bandwidth=" + value), "");
    EXPECT_EQ(config.SendBps, expected) << value;
  }
}

// The second entry has no scheme, so it is made as wss. Exactly one pause follows the failed first
// entry and none follows the success.
TEST_F(TunnelManagerTest, FirstDownSecondUp) {
  ASSERT_TRUE(TunnelCreate("quic://down:1,up.test:443", "tok", factory_).has_value());
  EXPECT_THAT(Only({"tunnel_conned_failed", "tunnel_retry", "tunnel_conned_success"}),
              ElementsAre(Pair("tunnel_conned_failed", "down:1,dial refused"),
                          Pair("tunnel_retry", "Start Tunnel Failed, Retry"),
                          Pair("tunnel_conned_success", "up.test:443")));
  EXPECT_THAT(wss_made, ElementsAre("wss up.test:443"));
  EXPECT_EQ(pauses.size(), 1u);
  ASSERT_NE(GlobalTunnel(), nullptr);
  EXPECT_EQ(GlobalTunnel()->GetType(), "fake");
}

// Both entries fail to start, each followed by a one-second pause, yet the call reports success
// with no tunnel installed.
TEST_F(TunnelManagerTest, AllFailReturnsSuccessAfterPausingForEach) {
  ASSERT_TRUE(TunnelCreate("ws://a:1,quic://b:2", "tok", factory_).has_value());
  EXPECT_EQ(Only({"tunnel_conned_failed"}).size(), 2u);
  EXPECT_EQ(Only({"tunnel_retry"}).size(), 2u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                            std::chrono::seconds(1)}));
  EXPECT_EQ(GlobalTunnel(), nullptr);
}

// tried is the number of pauses, that is, the entries that reached Start and failed before the
// entry that ends the call.
TEST_F(TunnelManagerTest, EntriesThatEndTheAttempt) {
  struct Case {
    std::string servers;
    std::string error;
    std::string last_debug;
    std::size_t tried;
  };
  // The trailing comma yields an empty entry with no host. The last case checks that the error and
  // the last debug text both leave out the query's key.
  const std::vector<Case> cases = {
      {"quic://down:1,ftp://x", "unsupported protocol: ftp", "unsupported protocol: ftp", 1},
      {"ws://down:1,", "invalid server URL: missing host", "invalid server URL: missing host", 1},
      {"quic://bad host:1?obfuscation=key", "invalid server URL: parse",
       "invalid server URL: quic://bad host:1", 0},
  };
  for (const auto& c : cases) {
    recorder_->Clear();
    pauses.clear();
    auto st = TunnelCreate(c.servers, "tok", factory_);
    ASSERT_FALSE(st.has_value()) << c.servers;
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("key"), std::string::npos) << "query leaked";
    EXPECT_EQ(Only({"debug"}).back().second, c.last_debug);
    EXPECT_EQ(pauses.size(), c.tried) << c.servers;
  }
}

// The config handed to the maker carries the manager's windows and stream limit. The test also
// expects the idle timeout and keep-alive defaults from the library.
TEST_F(TunnelManagerTest, QuicUrlGetsTheManagersWindows) {
  ASSERT_TRUE(TunnelCreate("quic://up:9", "tok", factory_).has_value());
  ASSERT_EQ(quic_configs.size(), 1u);
  const auto& c = quic_configs[0];
  EXPECT_EQ(c.InitialStreamReceiveWindow, 8u << 20);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 20u << 20);
  EXPECT_EQ(c.MaxIncomingStreams, 100);
  EXPECT_EQ(c.MaxIdleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.KeepAlivePeriod, std::chrono::seconds(10));
  // Only two debug events fire: the URL has no query, and the platform line goes to standard
  // output, not to an event.
  EXPECT_THAT(Only({"debug"}), ElementsAre(Pair("debug", "Start QUIC V2 Tunnel"),
                                           Pair("debug", "Start Tunnel Success")));
}

}  // namespace
}  // namespace tunnelcore::tunnel
