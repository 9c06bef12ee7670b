/*
 * Tests for Wakeup and WaitReady. A latch-mode Wakeup folds any number of notifications into one
 * wake, while a counted one releases one per wait. A notification from another thread ends a wait
 * that has no limit. A watched descriptor's readiness is reported apart from the wake. A limit
 * shorter than a millisecond still waits out its full length.
 */
#include "base/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

TEST(WakeupTest, LatchTakesEveryNotificationAtOnce) {
  Wakeup wake;
  ASSERT_TRUE(wake.Valid());
  // A zero limit only polls, and nothing has been notified yet, so woken must be false.
  EXPECT_FALSE(WaitReady(-1, 0, &wake, 0).woken);
  wake.Notify();
  wake.Notify();
  // Both notifications are consumed by this one unlimited wait, which is why the zero-limit poll
  // after it finds nothing.
  EXPECT_TRUE(WaitReady(-1, 0, &wake, -1).woken);
  EXPECT_FALSE(WaitReady(-1, 0, &wake, 0).woken);
}

TEST(WakeupTest, CountedTakesOneNotificationPerWait) {
  Wakeup wake(Wakeup::Mode::kCounted);
  // Notify(2) banks two wake-ups, and each wait consumes one, so the third poll finds none.
  wake.Notify(2);
  EXPECT_TRUE(WaitReady(-1, 0, &wake, 0).woken);
  EXPECT_TRUE(WaitReady(-1, 0, &wake, 0).woken);
  EXPECT_FALSE(WaitReady(-1, 0, &wake, 0).woken);
}

TEST(WakeupTest, NotifyFromAnotherThreadEndsAWaitWithoutLimit) {
  Wakeup wake;
  std::thread other([&] { wake.Notify(); });
  // With no limit, this call returns only because the other thread notifies; the descriptor is -1,
  // so nothing else can make it ready.
  Readiness r = WaitReady(-1, 0, &wake, -1);
  other.join();
  EXPECT_TRUE(r.woken);
  EXPECT_FALSE(r.Ready());
}

TEST(WakeupTest, ReportsTheDescriptorBesideTheWakeup) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Wakeup wake;
  // Nothing has been written to the read end yet, so a zero-limit wait reports it not ready.
  EXPECT_FALSE(WaitReady(pair[0], POLLIN, &wake, 0).Ready());
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  Readiness r = WaitReady(pair[0], POLLIN, &wake, -1);
  EXPECT_TRUE(r.events & POLLIN);
  EXPECT_FALSE(r.woken);
  // Without a wake-up only the descriptor is watched.
  EXPECT_TRUE(WaitReady(pair[0], POLLIN, nullptr, -1).events & POLLIN);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(WakeupTest, AWaitOfLessThanAMillisecondEndsWhenItsTimeIsUp) {
  using namespace std::chrono;
  Wakeup wake;
  // Both limits are under a millisecond; the elapsed time must still reach each limit, with no
  // wake reported.
  for (nanoseconds limit : {nanoseconds(0), nanoseconds(microseconds(200))}) {
    const auto start = steady_clock::now();
    Readiness r = WaitReady(-1, 0, &wake, limit);
    EXPECT_GE(steady_clock::now() - start, limit);
    EXPECT_FALSE(r.woken);
    EXPECT_FALSE(r.Ready());
  }
  wake.Notify();
  EXPECT_TRUE(WaitReady(-1, 0, &wake, nanoseconds(-1)).woken) << "a negative limit: none";
}

}  // namespace
}  // namespace base
