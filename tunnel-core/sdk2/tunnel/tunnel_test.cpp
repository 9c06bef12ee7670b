/*
 * Checks the process-wide tunnel slot through its three free functions, using stubs that count
 * stops atomically. A stub can also run a hook inside Stop, which lets a test change the slot
 * while TunnelStop is between its read and its clear. A multi-threaded test checks that readers
 * only ever get a whole tunnel or null.
 */
#include "sdk2/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tunnelcore::tunnel {
namespace {

class StubTunnel : public Tunnel {
 public:
  explicit StubTunnel(std::function<void()> on_stop = nullptr) : on_stop_(std::move(on_stop)) {}
  Result<StreamHandle> Connect(protocol::AddressType, const std::string&, std::uint32_t) override {
    return Fail("tunnel not running");
  }
  Status Forward(std::shared_ptr<Conn>, StreamHandle) override { return Ok(); }
  nlohmann::json GetStats() override { return nlohmann::json::object(); }
  std::string GetType() override { return "fake"; }
  Status Start() override { return Ok(); }
  void Stop() override {
    stops.fetch_add(1);
    if (on_stop_) on_stop_();
  }
  std::atomic<int> stops{0};

 private:
  std::function<void()> on_stop_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void TearDown() override { SetGlobalTunnel(nullptr); }
};

TEST_F(TunnelTest, StopWithNoTunnelDoesNothing) {
  SetGlobalTunnel(nullptr);
  TunnelStop();
  EXPECT_EQ(GlobalTunnel(), nullptr);
}

// The second TunnelStop finds the slot empty and returns at once, so stops stays at 1.
TEST_F(TunnelTest, StopStopsTheRunningTunnelOnceAndClearsIt) {
  auto running = std::make_shared<StubTunnel>();
  SetGlobalTunnel(running);
  EXPECT_EQ(GlobalTunnel(), running);
  TunnelStop();
  TunnelStop();
  EXPECT_EQ(running->stops.load(), 1);
  EXPECT_EQ(GlobalTunnel(), nullptr);
}

TEST_F(TunnelTest, ATunnelInstalledDuringStopStays) {
  auto next = std::make_shared<StubTunnel>();
  // old's Stop installs next, so TunnelStop finds that the slot no longer holds the tunnel it
  // stopped and leaves next in place.
  auto old = std::make_shared<StubTunnel>([&] { SetGlobalTunnel(next); });
  SetGlobalTunnel(old);
  TunnelStop();
  EXPECT_EQ(GlobalTunnel(), next);
}

TEST_F(TunnelTest, ReadersSeeTheOldOrTheNewTunnelWhole) {
  auto a = std::make_shared<StubTunnel>();
  auto b = std::make_shared<StubTunnel>();
  SetGlobalTunnel(a);
  std::atomic<bool> swapping{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (swapping.load()) {
        std::shared_ptr<Tunnel> snapshot = GlobalTunnel();
        if (snapshot != a && snapshot != b && snapshot != nullptr) torn.fetch_add(1);
        if (snapshot && snapshot->GetType() != "fake") torn.fetch_add(1);
      }
    });
  }
  // Swaps cycle through null, a and b (i%3==0 gives null, otherwise odd i gives a). Four readers
  // meanwhile check that each snapshot is one of these and still callable.
  for (int i = 0; i < 20000; ++i) SetGlobalTunnel(i % 3 == 0 ? nullptr : (i % 2 ? a : b));
  swapping = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// A snapshot keeps its tunnel alive after the slot drops it. The stub's Connect always fails, so
// the last check expects an error.
TEST_F(TunnelTest, ASnapshotOutlivesItsReplacement) {
  SetGlobalTunnel(std::make_shared<StubTunnel>());
  std::shared_ptr<Tunnel> snapshot = GlobalTunnel();
  SetGlobalTunnel(nullptr);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->GetType(), "fake");
  EXPECT_FALSE(snapshot->Connect(protocol::AddressType::DOMAIN, "a", 80));
}

}  // namespace
}  // namespace tunnelcore::tunnel
