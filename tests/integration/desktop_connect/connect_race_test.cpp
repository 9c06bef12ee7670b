// Stops and starts that overtake a start while it is inside the core.
#include <future>
#include <random>

#include "commands/connect_commands.h"
#include "connect_harness.h"

namespace desktop::connect_testing {
namespace {

constexpr std::string_view kCancelled = "启动已取消: 连接已被停止或被新的连接取代";

ProxyConfig Servers(std::string servers) {
  ProxyConfig config;
  config.server = std::move(servers);
  config.token = "test-token";  // the test node refuses an empty one
  return config;
}

class ConnectRaceTest : public ConnectFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string Dead() { return GetParam() + "://127.0.0.1:" + std::to_string(DeadPort(GetParam())); }
  // Waits until the page has been told of `count` failed servers.
  bool WaitFailures(int count) {
    return app_->WaitFor(
        [](const testing::EmittedEvent& e) {
          return e.name == "all-logs" && e.payload.starts_with("[tunnel_conned_failed] ");
        },
        static_cast<std::size_t>(count));
  }
};

TEST_P(ConnectRaceTest, StopDuringTheLastPauseWins) {
  pause_.Hold();
  auto start =
      std::async(std::launch::async, [&] { return start_proxy(Servers(Dead()), ProxyState{}); });
  ASSERT_TRUE(WaitFailures(1));
  ASSERT_TRUE(pause_.WaitEntered(1));
  // What the page does on the last failure.
  EXPECT_EQ(stop_proxy(ProxyState{}).value(), nullptr);
  pause_.Release();
  auto outcome = start.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kCancelled);
  EXPECT_TRUE(Has(log_.Messages(), "连接已被取消，跳过系统代理设置"));
  EXPECT_EQ(get_connect_status().value(), 0);
  EXPECT_EQ(ProxySetting(settings_), "direct");
  EXPECT_FALSE(tunnelcore::tunnel::GlobalTunnel());
}

TEST_P(ConnectRaceTest, ANewStartDuringTheOldPauseKeepsItsOwnOutcome) {
  Node node = StartNode(GetParam());
  ASSERT_FALSE(node.host.empty());
  pause_.Hold();
  auto old_start =
      std::async(std::launch::async, [&] { return start_proxy(Servers(Dead()), ProxyState{}); });
  ASSERT_TRUE(pause_.WaitEntered(1));
  EXPECT_EQ(stop_proxy(ProxyState{}).value(), nullptr);
  // The live node needs no pause, so the new attempt ends while the old one still waits.
  EXPECT_EQ(start_proxy(Servers(GetParam() + "://" + node.host), ProxyState{}).value(), nullptr);
  const std::string listener = "127.0.0.1:" + std::to_string(tunnelcore::sdk2::LocalProxyPort());
  EXPECT_EQ(get_connect_status().value(), 2);
  EXPECT_EQ(ProxySetting(settings_), listener);
  pause_.Release();
  auto outcome = old_start.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kCancelled);
  EXPECT_EQ(get_connect_status().value(), 2);
  EXPECT_EQ(ProxySetting(settings_), listener);
  EXPECT_TRUE(tunnelcore::tunnel::GlobalTunnel());
}

// A start that has taken its generation but whose thread has not yet reached the core stays
// ahead of a newer start: the newer one's tunnel is what runs at the end, and the system proxy
// points at it. Were the newer one let into the core first, the older would stop its tunnel on
// the way in and leave the system proxy on a listener without a tunnel.
TEST_P(ConnectRaceTest, AStartNotYetInTheCoreStaysAheadOfANewerOne) {
  Node node = StartNode(GetParam());
  ASSERT_FALSE(node.host.empty());
  const int entered = CoreEntry().Entered();
  CoreEntry().Hold();
  auto older =
      std::async(std::launch::async, [&] { return start_proxy(Servers(Dead()), ProxyState{}); });
  ASSERT_TRUE(CoreEntry().WaitEntered(entered + 1));
  auto newer = std::async(std::launch::async, [&] {
    return start_proxy(Servers(GetParam() + "://" + node.host), ProxyState{});
  });
  // Room for the newer start to run to its end while the older one waits, as it could if the
  // older one held nothing there; it cannot end before the older one is let go, so this wait
  // runs out.
  EXPECT_EQ(newer.wait_for(300ms), std::future_status::timeout);
  CoreEntry().Release();
  // The older one is cancelled, or (its one server refused at once) ends before the newer one
  // takes its turn; either way it leaves the newer one alone.
  (void)older.get();
  EXPECT_EQ(newer.get().value(), nullptr);
  EXPECT_EQ(get_connect_status().value(), 2);
  EXPECT_EQ(ProxySetting(settings_),
            "127.0.0.1:" + std::to_string(tunnelcore::sdk2::LocalProxyPort()));
  EXPECT_TRUE(tunnelcore::tunnel::GlobalTunnel());
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectRaceTest, ::testing::Values("wss", "quic"),
                         [](const auto& info) { return info.param; });

TEST(ConnectInterleavings, WhenAllIsQuietTheNewestCommandDecides) {
  ConnectFixture::SetUpTestSuite();
  ScratchFolders folders;
  sysproxy::testing::MemorySettings settings;
  testing::LogCapture log;
  auto app = std::make_shared<testing::RecordingAppHandle>();
  APP_HANDLE.Store(app);
  auto previous = tunnelcore::tunnel::ReplaceDefaultTunnelFactory(QuickFactory());

  enum Kind { kStartOk, kStartBad, kStop };
  std::mt19937 random(20240519);
  constexpr int kRounds = 60;
  constexpr int kCommandsPerRound = 5;
  // Each command writes one of these right after taking its generation, under the lock. Counted
  // as the lines come: reading the whole log at every look starved the commands on a busy
  // machine.
  std::size_t lines_read = 0;
  std::size_t begun_count = 0;
  const auto begun = [&] {
    const auto fresh = log.Messages(lines_read);
    lines_read += fresh.size();
    for (const auto& m : fresh)
      begun_count += m == "代理状态设置为：连接中" || m == "代理状态设置为：断开连接中";
    return begun_count;
  };
  std::size_t launched = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<void>> running;
    Kind last = kStop;
    for (int i = 0; i < kCommandsPerRound; ++i) {
      last = static_cast<Kind>(random() % 3);
      // Waiting for the command's first status line makes the launch order the generation order.
      ++launched;
      running.push_back(std::async(std::launch::async, [last] {
        if (last == kStop) {
          (void)stop_proxy(ProxyState{});
        } else {
          ProxyConfig config;
          config.server = last == kStartOk ? "wss://ok.node:443" : "wss://bad.node:443";
          (void)start_proxy(config, ProxyState{});
        }
      }));
      // Until its line is written, or the command has ended (without the line, which fails). No
      // time limit: on a crowded machine the thread may take long to run, and a command that
      // never ends is the test's own timeout.
      const std::future<void>& command = running.back();
      while (begun() < launched && command.wait_for(1ms) != std::future_status::ready) {
      }
      ASSERT_GE(begun(), launched) << "round " << round << ": a command ended without its line";
      BusyFor(std::chrono::microseconds(random() % 2000));
    }
    for (auto& r : running) r.get();
    const bool on = last == kStartOk;
    ASSERT_EQ(SystemProxyManager::is_proxy_enabled(), on) << "round " << round << " last " << last;
    ASSERT_EQ(settings.Mode(), on ? "manual" : "none") << "round " << round;
    ASSERT_EQ(get_connect_status().value(), on ? 2 : 0) << "round " << round;
  }
  (void)stop_proxy(ProxyState{});
  tunnelcore::tunnel::ReplaceDefaultTunnelFactory(previous);
  APP_HANDLE.Store(nullptr);
}

}  // namespace
}  // namespace desktop::connect_testing
