// The QUIC tunnel without a node: its configuration, lifecycle refusals and copy buffers.
#include "sdk2/tunnel/quic_tunnel_v2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "internal/cipher/quic_cipher.h"
#include "pkg/logger/logger.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/manual_reconnect_clock.h"
#include "testing/event_recorder.h"

namespace tunnelcore::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using V2Recorder = testing_fixtures::EventRecorder;

// Fixture that records tunnel events and captures the logger's standard lines, so tests can check
// both what a tunnel announces and what it prints.
class QuicTunnelV2Test : public ::testing::Test {
 protected:
  // The recorder is registered before any tunnel exists, so every event a test's tunnel triggers
  // lands in it; the old sink is kept for TearDown.
  void SetUp() override {
    recorder_ = std::make_shared<V2Recorder>();
    event::RegisterListener(recorder_);
    previous_sink_ = logger::SetStdSink([this](std::string_view line) {
      // Without the "YYYY/MM/DD HH:MM:SS " stamp and the line break.
      std::string_view text = line.substr(20);
      if (text.ends_with('\n')) text.remove_suffix(1);
      // lines_mu_ keeps this sink and Lines() from touching lines_ at the same time.
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(text);
    });
  }
  // The sink captures this fixture, so it must be swapped back before the fixture is destroyed, or
  // later log lines would reach a dead object.
  void TearDown() override {
    logger::SetStdSink(std::move(previous_sink_));
    event::RegisterListener(nullptr);
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }

  std::shared_ptr<V2Recorder> recorder_;
  logger::LineSink previous_sink_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

TEST_F(QuicTunnelV2Test, DefaultsAreTheDocumentedOnes) {
  const QuicTunnelV2Config c = DefaultQuicTunnelV2Config();
  EXPECT_EQ(c.Server, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.ObfuscationKey, cipher::DefaultObfuscationKey);
  EXPECT_EQ(c.ObfuscationKey.size(), 16u);
  EXPECT_EQ(c.CongestionControl, "bbr");
  EXPECT_EQ(c.SendBps, 0u);
  EXPECT_EQ(c.MaxIdleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.KeepAlivePeriod, std::chrono::seconds(10));
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.InitialStreamReceiveWindow, 2'097'152u);
  EXPECT_EQ(c.MaxStreamReceiveWindow, 2'097'152u);
  EXPECT_EQ(c.InitialConnectionReceiveWindow, 5'242'880u);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 5'242'880u);
  EXPECT_EQ(c.MaxIncomingStreams, 32);
  EXPECT_EQ(c.BufferSize, "32KB");
}

// Checks the default waits: authentication, connect response, stream wait and the spacing between
// reconnects.
TEST_F(QuicTunnelV2Test, WaitsAreTheProductionOnes) {
  const QuicTunnelV2Options o;
  EXPECT_EQ(o.manager.auth_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.connect_response_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.manager.clock, nullptr);  // the steady clock
  EXPECT_EQ(QuicTunnelV2::kStreamWait, std::chrono::seconds(5));
  EXPECT_EQ(ConnectionManager::kReconnectSpacing, std::chrono::seconds(3));
}

// getBuffer compares BufferSize to exactly "32KB": only that string gives 32 768 bytes, so "64KB",
// lowercase "32kb" and an empty value all fall back to 16 384.
TEST_F(QuicTunnelV2Test, CopyBufferFollowsTheBufferSize) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"32KB", 32'768}, {"16KB", 16'384}, {"64KB", 16'384}, {"32kb", 16'384}, {"", 16'384},
  };
  for (const auto& [text, size] : cases) {
    QuicTunnelV2Config config = DefaultQuicTunnelV2Config();
    config.BufferSize = text;
    auto tunnel = NewQuicTunnelV2(config);
    buffer::Buffer b = tunnel->getBuffer();
    EXPECT_EQ(b.size(), size) << text;
    buffer::Put(std::move(b));
  }
  // No configuration: the defaults, so 32 KiB.
  EXPECT_EQ(NewQuicTunnelV2()->getBuffer().size(), 32'768u);
}

// Connect checks running under the shared lock and returns before asking the manager for a stream,
// so no connection is made and the version stays 0.
TEST_F(QuicTunnelV2Test, ConnectBeforeStartIsRefused) {
  auto tunnel = NewQuicTunnelV2();
  auto stream = tunnel->Connect(protocol::AddressType::DOMAIN, "example.com", 80);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "tunnel not running");
  EXPECT_EQ(tunnel->connMgr().ConnVersion(), 0);
}

// Stop cancels the context and closes the manager either way, but returns before
// tunnel_disconnected when nothing was running, so two calls record no event.
TEST_F(QuicTunnelV2Test, StopOfATunnelThatNeverRanDoesNothing) {
  auto tunnel = NewQuicTunnelV2();
  tunnel->Stop();
  tunnel->Stop();
  EXPECT_TRUE(recorder_->All().empty());
}

// A server without a port fails at address resolution; with Debug on, Start prints its
// configuration before it dials.
TEST_F(QuicTunnelV2Test, ServerWithoutPortFailsToResolve) {
  QuicTunnelV2Config config = DefaultQuicTunnelV2Config();
  config.Server = "localhost";
  config.Debug = true;
  auto tunnel = NewQuicTunnelV2(config);
  auto st = tunnel->Start();
  ASSERT_FALSE(st.has_value());
  // Start wraps this cause twice; the printed window sizes are the defaults divided by 1024, so 2
  // 097 152 shows as 2048 KB and 5 242 880 as 5120 KB.
  const std::string cause =
      "resolve server address failed: address localhost: missing port in "
      "address";
  EXPECT_EQ(st.error().Text(), "initial connection failed: create new connection failed: " + cause);
  // Two tunnel_error events: the reconnect failure first, then Start's own with the wrapped text.
  EXPECT_THAT(recorder_->All(), ElementsAre(Pair("tunnel_error", "reconnect failed: " + cause),
                                            Pair("tunnel_error",
                                                 "initial connection failed: create new connection "
                                                 "failed: " +
                                                     cause)));
  // The configuration is shown first, one line per item.
  EXPECT_THAT(Lines(),
              ElementsAre("🚀 启动QUIC客户端V2", "📡 服务器: localhost", "🔐 流量混淆: true",
                          "🎯 拥塞控制: bbr", "🔧 QUIC配置:", "   流初始窗口: 2048 KB",
                          "   流最大窗口: 2048 KB", "   连接初始窗口: 5120 KB",
                          "   连接最大窗口: 5120 KB", "   最大并发流: 32", "   缓冲区大小: 32KB"));
  // Still not running.
  auto stream = tunnel->Connect(protocol::AddressType::IPV4, "127.0.0.1", 80);
  // A failed Start leaves running false, so Connect still refuses.
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "tunnel not running");
}

// With the key cleared, the failure names a QUIC dial instead of the resolve step of the keyed
// case above, under the same two wrappers.
TEST_F(QuicTunnelV2Test, EmptyKeyDialsPlainAndReportsItsOwnPrefix) {
  QuicTunnelV2Config config = DefaultQuicTunnelV2Config();
  config.Server = "localhost";
  config.ObfuscationKey.clear();
  auto tunnel = NewQuicTunnelV2(config);
  auto st = tunnel->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "initial connection failed: create new connection failed: QUIC dial failed: address "
            "localhost: missing port in address");
}

// Two loopback pairs: a and c are the ends handed to Forward, b and d their peers, which observe
// the closes.
TEST_F(QuicTunnelV2Test, ForwardRefusesAForeignStreamAndClosesBoth) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  auto a = DialTcp("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  ASSERT_TRUE(a.has_value());
  auto b = (*listener)->Accept();
  ASSERT_TRUE(b.has_value());
  auto c = DialTcp("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  auto d = (*listener)->Accept();
  ASSERT_TRUE(d.has_value());

  auto tunnel = NewQuicTunnelV2();
  // c is a TCP connection, not a quic::Stream, so the cast in Forward fails and both arguments are
  // closed before the refusal.
  auto st = tunnel->Forward(*a, *c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid stream type");
  // Both far ends see their connection end.
  std::byte byte{};
  EXPECT_FALSE((*b)->Read(std::span(&byte, 1)).ok());
  EXPECT_FALSE((*d)->Read(std::span(&byte, 1)).ok());
}

// WaitUntil returns false when manual time reaches the deadline and true when the context is
// cancelled first; ended starts true, so a false result can only come from the call.
TEST_F(QuicTunnelV2Test, ManualClockHoldsWaitersUntilAdvancedOrEnded) {
  ManualReconnectClock clock;
  const auto start = clock.Now();
  auto ctx = Context::WithCancel(Context::Background());
  bool ended = true;
  std::thread waiter([&] { ended = clock.WaitUntil(ctx, start + std::chrono::seconds(3)); });
  // Waiting until the thread is blocked makes the advances below act on a held waiter instead of
  // racing its start.
  ASSERT_TRUE(clock.WaitForWaiters(1, std::chrono::seconds(5)));
  clock.Advance(std::chrono::seconds(2));
  // Two of the three seconds have passed, so the waiter must still be registered.
  EXPECT_TRUE(clock.WaitForWaiters(1, std::chrono::milliseconds(20)));  // still held
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_FALSE(ended);

  // The one-hour deadline is never reached here, so only the cancel below can wake this waiter.
  std::thread canceled([&] { ended = clock.WaitUntil(ctx, start + std::chrono::hours(1)); });
  ASSERT_TRUE(clock.WaitForWaiters(1, std::chrono::seconds(5)));
  ctx->Cancel();
  canceled.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tunnelcore::tunnel
