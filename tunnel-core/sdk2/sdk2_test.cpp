/*
 * Tests StartTunnel and StopTunnel against a tunnel factory swapped in for each test: making a
 * QUIC tunnel always fails, and making a WebSocket tunnel yields a GatedTunnel whose Start blocks
 * when the server text begins with "slow". A test typically starts a slow tunnel on another
 * thread, waits until its Start has been entered, then stops or restarts, and only then releases
 * it. It then checks which tunnel ended up installed, which tunnels were stopped, what StartTunnel
 * returned, and which events reached the listener.
 */
#include "sdk2/sdk2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/event_recorder.h"

namespace tunnelcore::sdk2 {
namespace {

// A tunnel whose Start can be held until the test lets it go.
class GatedTunnel : public tunnel::Tunnel {
 public:
  // `gated` decides whether Start blocks until `release` fires.
  explicit GatedTunnel(bool gated) : gated_(gated) {}
  Result<tunnel::StreamHandle> Connect(protocol::AddressType, const std::string&,
                                       std::uint32_t) override {
    return Fail("unused");
  }
  Status Forward(std::shared_ptr<Conn>, tunnel::StreamHandle) override { return Ok(); }
  nlohmann::json GetStats() override { return {}; }
  std::string GetType() override { return "gated"; }
  Status Start() override {
    // Fired before blocking, so a test can tell that the start is under way.
    entered.Fire();
    if (gated_) release.Wait();
    return Ok();
  }
  // Stop only records the call; it does not release a blocked Start, so the test must still fire
  // `release`.
  void Stop() override { stopped.Fire(); }

  Signal entered, release, stopped;

 private:
  bool gated_;
};

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel::TunnelFactory factory;
    factory.make_quic =
        [](const tunnel::QuicTunnelV2Config&) -> Result<std::shared_ptr<tunnel::Tunnel>> {
      return Fail("no QUIC here");
    };
    factory.make_wss = [this](const std::string& server, const std::string&,
                              const std::string&) -> Result<std::shared_ptr<tunnel::Tunnel>> {
      std::lock_guard lock(mu_);
      auto t = std::make_shared<GatedTunnel>(server.starts_with("slow"));
      made_.push_back(t);
      // Wakes Made, which may be waiting for this tunnel.
      made_cv_.notify_all();
      return std::shared_ptr<tunnel::Tunnel>(t);
    };
    // Sleep requests return at once, so nothing the factory waits for costs the test any time.
    factory.sleep = [](std::chrono::milliseconds) {};
    // The previous factory is kept so TearDown can put it back.
    previous_ = tunnel::ReplaceDefaultTunnelFactory(factory);
    // Which thread delivered each event (the speed ticker's own aside).
    recorder_ = std::make_shared<testing_fixtures::EventRecorder>(
        [this](const std::string& type, const std::string&) {
          // Speed events come from the ticker's own thread, so they are left out of the thread
          // check.
          if (type.starts_with("speed_")) return;
          std::lock_guard lock(threads_mu_);
          delivering_threads_.push_back(std::this_thread::get_id());
        });
    SetEventListener(recorder_);
  }
  void TearDown() override {
    // Stops any tunnel and the ticker before the test's factory is replaced.
    StopTunnel();
    SetEventListener(nullptr);
    tunnel::ReplaceDefaultTunnelFactory(previous_);
  }
  // Blocks until the i-th tunnel, counting from 0, has been made.
  std::shared_ptr<GatedTunnel> Made(std::size_t i) {
    std::unique_lock lock(mu_);
    made_cv_.wait(lock, [&] { return made_.size() > i; });
    return made_[i];
  }

  std::mutex mu_;
  std::condition_variable made_cv_;
  std::vector<std::shared_ptr<GatedTunnel>> made_;
  tunnel::TunnelFactory previous_;
  std::shared_ptr<testing_fixtures::EventRecorder> recorder_;
  std::mutex threads_mu_;
  std::vector<std::thread::id> delivering_threads_;
};

TEST_F(FacadeTest, StopWhileStartingLeavesNothingRunning) {
  auto start = std::async(std::launch::async, [] { return StartTunnel("ws://slow:1", "t"); });
  auto slow = Made(0);
  slow->entered.Wait();
  // The stop moves the generation on while the slow Start is still blocked.
  StopTunnel();
  slow->release.Fire();
  // A failure for the host, never "connected" with no tunnel behind it.
  auto result = start.get();
  ASSERT_FALSE(result.has_value());
  // The overtaken start reports kStartStopped instead of success.
  EXPECT_EQ(result.error().Text(), tunnel::kStartStopped);
  EXPECT_TRUE(slow->stopped.Fired());
  EXPECT_EQ(tunnel::GlobalTunnel(), nullptr);
  EXPECT_TRUE(
      recorder_->Has("tunnel_conned_failed", std::string("slow:1,") + tunnel::kStartStopped));
  EXPECT_FALSE(recorder_->Has("tunnel_conned_success", "slow:1"));
}

TEST_F(FacadeTest, OverlappingStartsKeepOnlyTheNewest) {
  auto first = std::async(std::launch::async, [] { return StartTunnel("ws://slow:1", "t"); });
  auto slow = Made(0);
  slow->entered.Wait();
  // This start runs on the test thread; its own StopTunnel stops the slow start that it overtakes.
  ASSERT_TRUE(StartTunnel("ws://fast:2", "t").has_value());
  auto fast = Made(1);
  slow->release.Fire();
  // Once released, the first start fails because its generation is no longer current.
  EXPECT_FALSE(first.get().has_value());
  EXPECT_TRUE(slow->stopped.Fired());
  EXPECT_FALSE(fast->stopped.Fired());
  EXPECT_EQ(tunnel::GlobalTunnel(), fast);
}

TEST_F(FacadeTest, RestartStopsTheRunningTunnelAndEventsArriveOnTheCallersThread) {
  ASSERT_TRUE(StartTunnel("ws://fast:1", "t").has_value());
  auto one = Made(0);
  ASSERT_TRUE(StartTunnel("ws://fast:2", "t").has_value());
  // The restart's StopTunnel took the running tunnel out and stopped it.
  EXPECT_TRUE(one->stopped.Fired());
  EXPECT_EQ(tunnel::GlobalTunnel(), Made(1));
  const auto events = recorder_->All();
  const auto first = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return !e.first.starts_with("speed_"); });
  ASSERT_NE(first, events.end());
  // The first event other than a speed event is the "debug" event sent by StartTunnel.
  EXPECT_EQ(first->first, "debug");
  std::lock_guard lock(threads_mu_);
  // Every event other than a speed event was delivered on the thread that called StartTunnel.
  for (auto id : delivering_threads_) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(FacadeTest, ResultsOfTheTable) {
  EXPECT_FALSE(StartTunnel("", "t").has_value());
  EXPECT_FALSE(StartTunnel("gopher://x:1", "t").has_value());
  // A QUIC server that cannot be made still gives a result with a value, but no tunnel is
  // installed.
  EXPECT_TRUE(StartTunnel("quic://down:1", "t").has_value());  // tried, failed: still no error
  EXPECT_EQ(tunnel::GlobalTunnel(), nullptr);
  StopTunnel();
  // A second stop with nothing running has no effect and raises no error.
  StopTunnel();  // nothing running: nothing happens
}

}  // namespace
}  // namespace tunnelcore::sdk2
