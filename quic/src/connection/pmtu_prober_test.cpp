/*
 * Unit tests for PmtuProber built with a 1452-byte maximum. They cover how the probe target is
 * chosen, that an acknowledged probe raises the size once, and that lost probes stop after
 * kMaxProbes. They also check that two probe timeouts after growing fall back to 1200 and that
 * GiveUp ends probing.
 */
#include "connection/pmtu_prober.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PmtuProberTest, TheTargetIsTheSmallestLimitAndNoneWhenNotLarger) {
  // target is the smallest of 1452, peer_limit and room, or 0 when not above 1200: 65527 and 1500
  // give 1452, and a peer limit of 1200 equals today's size, so 0.
  struct Case {
    std::uint64_t peer_limit;
    std::size_t room;
    std::size_t target;
  } cases[] = {
      {65527, 1500, 1452}, {1300, 1500, 1300}, {65527, 1400, 1400},
      {1200, 1500, 0},     {1000, 1500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_limit);
    PmtuProber p(1452);
    EXPECT_TRUE(p.MayProbe());
    EXPECT_EQ(p.Target(c.peer_limit, c.room), c.target);
    // No larger size to try: the prober is done.
    EXPECT_EQ(p.MayProbe(), c.target != 0);
  }
}

TEST(PmtuProberTest, AnAcknowledgedProbeRaisesTheSizeOnce) {
  PmtuProber p(1452);
  EXPECT_EQ(p.DatagramSize(), PmtuProber::kMinDatagramSize);
  p.OnProbeSent();
  EXPECT_FALSE(p.MayProbe());
  EXPECT_TRUE(p.OnProbeAcked(1452));
  EXPECT_EQ(p.DatagramSize(), 1452u);
  EXPECT_FALSE(p.MayProbe());
  // The first ack already set done, and 1300 is not above 1452, so the size stays.
  EXPECT_FALSE(p.OnProbeAcked(1300));  // a late one changes nothing
  EXPECT_EQ(p.DatagramSize(), 1452u);
}

TEST(PmtuProberTest, LostProbesAreTriedAgainUpToTheLimit) {
  PmtuProber p(1452);
  // Each loss counts; the third reaches kMaxProbes and sets done.
  for (int i = 0; i < PmtuProber::kMaxProbes; ++i) {
    ASSERT_TRUE(p.MayProbe()) << i;
    p.OnProbeSent();
    p.OnProbeLost();
  }
  EXPECT_FALSE(p.MayProbe());
  EXPECT_EQ(p.DatagramSize(), PmtuProber::kMinDatagramSize);
}

TEST(PmtuProberTest, TwoProbeTimeoutsAfterGrowingGoBackToTheSmallestForGood) {
  struct Case {
    bool grown;
    int pto_count;
    std::size_t size_after;
  } cases[] = {{true, 1, 1452}, {true, 2, 1200}, {false, 2, 1200}, {false, 5, 1200}};
  for (const Case& c : cases) {
    PmtuProber p(1452);
    if (c.grown) {
      p.OnProbeSent();
      p.OnProbeAcked(1452);
    }
    p.OnProbeTimeout(c.pto_count);
    EXPECT_EQ(p.DatagramSize(), c.size_after);
  }
  PmtuProber ungrown(1452);
  ungrown.OnProbeTimeout(3);
  EXPECT_TRUE(ungrown.MayProbe());  // nothing grew, so nothing is given up
}

TEST(PmtuProberTest, GivingUpEndsProbing) {
  PmtuProber p(1452);
  p.GiveUp();
  EXPECT_FALSE(p.MayProbe());
}

}  // namespace
}  // namespace quic
