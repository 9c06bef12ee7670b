/*
 * Context behaviour under test: cancellation flows down the tree but not up, deadlines expire with
 * their own text and follow the earliest in the chain, and ended parents give ended children. Huge
 * timeouts must not end a context, the background context ignores Cancel and Expire, and dropped
 * children detach cleanly.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, CancelEndsTheContextAndEveryDescendantButNotItsParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, seconds(60));
  EXPECT_FALSE(child->Err().has_value());

  child->Cancel();
  EXPECT_TRUE(child->Ended());
  EXPECT_TRUE(grandchild->Ended());
  EXPECT_FALSE(parent->Ended());
  EXPECT_EQ(child->Err()->Text(), "context canceled");
  EXPECT_EQ(grandchild->Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild->Err()->Is(Error::Kind::kCanceled));

  // The first reason stays.
  child->Expire();
  // Expire after Cancel changes nothing, because EndWith keeps the first error.
  EXPECT_EQ(child->Err()->Text(), "context canceled");
}

TEST(ContextTest, DeadlineExpiresWithItsText) {
  auto ctx = Context::WithTimeout(Context::Background(), milliseconds(30));
  auto child = Context::WithCancel(ctx);
  // The child has no timer of its own. It ends when its 30 ms parent expires and carries the
  // parent's error text.
  EXPECT_TRUE(child->WaitUntil(Clock::now() + seconds(10)));
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->IsTimeout());
  EXPECT_EQ(child->Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  // A deadline already in the past is expired inside WithDeadline, without going through the
  // scheduler.
  auto ctx = Context::WithDeadline(Context::Background(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx->Ended());
  EXPECT_EQ(ctx->Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  auto parent = Context::WithCancel(Context::Background());
  parent->Cancel();
  // Attach registers on a fired signal, so the child is born with the parent's cancel error.
  auto child = Context::WithTimeout(parent, seconds(60));
  EXPECT_TRUE(child->Ended());
  EXPECT_EQ(child->Err()->Text(), "context canceled");
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  const auto soon = Clock::now() + seconds(30);
  auto parent = Context::WithDeadline(Context::Background(), soon);
  auto later = Context::WithDeadline(parent, soon + seconds(30));
  auto plain = Context::WithCancel(parent);
  // The later request is capped at the parent's deadline, and a cancel-only child inherits that
  // deadline.
  EXPECT_EQ(later->Deadline(), soon);
  EXPECT_EQ(plain->Deadline(), soon);
  EXPECT_FALSE(Context::Background()->Deadline().has_value());
}

TEST(ContextTest, HugeTimeoutsSaturateInsteadOfOverflowing) {
  // With hours::max as the timeout, the context must neither end nor report a deadline.
  auto forever = Context::WithTimeout(Context::Background(), std::chrono::hours::max());
  EXPECT_FALSE(forever->Ended());
  EXPECT_FALSE(forever->Deadline().has_value());
  auto ns = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(ns->Ended());
  EXPECT_EQ(DeadlineAfter(std::chrono::seconds::max()), Clock::time_point::max());
  const auto past = DeadlineAfter(seconds(-5));
  EXPECT_LE(past, Clock::now());
  Signal never;
  // A negative wait returns false at once instead of blocking.
  EXPECT_FALSE(never.WaitFor(milliseconds(-1)));
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  bg->Cancel();
  bg->Expire();
  EXPECT_FALSE(bg->Ended());
  EXPECT_FALSE(bg->Err().has_value());
  // The background context can only time out, never end.
  EXPECT_FALSE(bg->WaitUntil(Clock::now() + milliseconds(5)));
}

TEST(ContextTest, CancelFromAnotherThreadWakesAWaiter) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->Done().WaitFor(seconds(10)));
  canceller.join();
}

TEST(ContextTest, DroppedChildDetachesFromItsParent) {
  auto parent = Context::WithCancel(Context::Background());
  // Each child is dropped at once. Its scheduler entry holds it weakly, and its destructor removes
  // its callback from the parent.
  for (int i = 0; i < 100; ++i) Context::WithTimeout(parent, milliseconds(1));
  // The children are gone, and so are their timers' targets; cancelling touches nothing freed.
  std::this_thread::sleep_for(milliseconds(20));
  parent->Cancel();
  EXPECT_TRUE(parent->Ended());
}

}  // namespace
}  // namespace base
