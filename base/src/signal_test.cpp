#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(SignalTest, FiresOnceAndRunsCallbacksOnce) {
  Signal signal;
  int runs = 0;
  auto id = signal.OnFire([&] { ++runs; });
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(signal.Fired());
  EXPECT_TRUE(signal.Fire());
  EXPECT_FALSE(signal.Fire());
  EXPECT_TRUE(signal.Fired());
  EXPECT_EQ(runs, 1);
  // Registered after the fact: runs at once.
  EXPECT_EQ(signal.OnFire([&] { ++runs; }), 0u);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(signal.Remove(id));
}

TEST(SignalTest, RemovedCallbackDoesNotRun) {
  Signal signal;
  bool ran = false;
  auto id = signal.OnFire([&] { ran = true; });
  EXPECT_TRUE(signal.Remove(id));
  signal.Fire();
  EXPECT_FALSE(ran);
}

TEST(SignalTest, TimedWaitReturnsFalseWhenNotFired) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(milliseconds(20)));
  EXPECT_FALSE(signal.WaitUntil(Clock::now() - milliseconds(1)));
}

TEST(SignalTest, WaitWakesWhenAnotherThreadFires) {
  Signal signal;
  std::thread firer([&] { signal.Fire(); });
  EXPECT_TRUE(signal.WaitFor(std::chrono::seconds(10)));
  signal.Wait();
  firer.join();
}

// A waiter may destroy the signal as soon as it sees it fired; the firing thread must not touch
// it afterwards (ASan and TSan catch the old fault here).
TEST(SignalTest, WaiterMayDestroyTheSignalRightAfterFire) {
  for (int i = 0; i < 200; ++i) {
    auto signal = std::make_unique<Signal>();
    Signal* raw = signal.get();
    std::thread firer([raw] { raw->Fire(); });
    signal->Wait();
    signal.reset();
    firer.join();
  }
}

}  // namespace
}  // namespace base
