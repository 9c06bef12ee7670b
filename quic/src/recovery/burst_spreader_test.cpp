#include "recovery/burst_spreader.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr ByteCount kSize = 1000;
const Time kStart = Time{} + std::chrono::seconds(100);

// Sends back to back at `at` while the spreader allows; how many went.
int SendBurst(BurstSpreader& s, Time at) {
  int n = 0;
  while (n < 1000 && s.Allows(at, kSize)) {
    s.OnSent(at, kSize);
    ++n;
  }
  return n;
}

TEST(BurstSpreaderTest, AfterALossBurstsAreCutAndRefilledAtTheWindowsRate) {
  BurstSpreader s;
  // 1.25 x 800,000 bytes per 10 ms: 100 bytes a microsecond, one datagram per 10 us.
  s.Update(800'000, milliseconds(10), kSize);
  EXPECT_EQ(SendBurst(s, kStart), 1000) << "nothing lost yet: no limit";

  s.OnLoss(kStart);
  const Time t = kStart + milliseconds(1);
  EXPECT_EQ(SendBurst(s, t), BurstSpreader::kBurstPackets);
  EXPECT_EQ(s.NextSend(kSize), t + microseconds(10));
  EXPECT_FALSE(s.Allows(t + microseconds(9), kSize));
  EXPECT_EQ(SendBurst(s, t + microseconds(10)), 1);
  // A long pause refills no more than one burst.
  EXPECT_EQ(SendBurst(s, t + milliseconds(5)), BurstSpreader::kBurstPackets);

  // Long after the last loss the path has absorbed every burst since: no limit again.
  EXPECT_EQ(SendBurst(s, kStart + BurstSpreader::kEngagedAfterLoss), 1000);
}

TEST(BurstSpreaderTest, NoLimitWithoutAnRttOrAWindow) {
  struct Case {
    const char* name;
    ByteCount window;
    Duration rtt;
  } cases[] = {{"no RTT sample", 800'000, Duration::zero()}, {"no window", 0, milliseconds(10)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstSpreader s;
    s.OnLoss(kStart);
    s.Update(c.window, c.rtt, kSize);
    EXPECT_EQ(SendBurst(s, kStart), 1000);
  }
}

}  // namespace
}  // namespace quic
