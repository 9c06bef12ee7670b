#include "extras/congestion-core/internal/congestion/common/pacer/pacer.h"

#include <gtest/gtest.h>

#include <limits>

namespace tunnelcore::congestion {
namespace {

using namespace std::chrono_literals;

const quic::Time kT0 = quic::Time(1000s);

TEST(Pacer, FreshPacerOffersTheBurst) {
  struct Case {
    std::int64_t rate;
    quic::ByteCount budget;
  };
  // 4 ms of 1,250,000 B/s is 5,000 bytes, below ten datagrams.
  for (const Case& c : {Case{1'250'000, 12'800}, Case{65'536, 12'800}, Case{10'000'000, 40'000},
                        Case{1'250'000'000, 5'000'000}}) {
    Pacer pacer = NewPacer([&] { return c.rate; });
    EXPECT_EQ(pacer.BudgetAtLastSent(), 12'800);
    EXPECT_EQ(pacer.MaxDatagramSize(), 1'280);
    EXPECT_EQ(pacer.LastSentTime(), quic::kNever);
    EXPECT_EQ(pacer.Budget(kT0), c.budget) << c.rate;
  }
}

TEST(Pacer, BudgetRefillsAtTheRateUpToTheBurst) {
  Pacer pacer([] { return 1'250'000; });
  pacer.SentPacket(kT0, 1'280);
  EXPECT_EQ(pacer.BudgetAtLastSent(), 11'520);
  EXPECT_EQ(pacer.LastSentTime(), kT0);
  EXPECT_EQ(pacer.Budget(kT0), 11'520);
  EXPECT_EQ(pacer.Budget(kT0 + 1ms), 12'770);
  EXPECT_EQ(pacer.Budget(kT0 + 10ms), 12'800);
  // A reading from before the last send adds nothing.
  EXPECT_EQ(pacer.Budget(kT0 - 1s), 11'520);
}

TEST(Pacer, PacketLargerThanTheBudgetLeavesZero) {
  Pacer pacer([] { return 1'250'000; });
  pacer.SentPacket(kT0, 20'000);
  EXPECT_EQ(pacer.BudgetAtLastSent(), 0);
  pacer.SentPacket(kT0, 1'280);
  EXPECT_EQ(pacer.BudgetAtLastSent(), 0);
}

TEST(Pacer, TimeUntilSend) {
  struct Case {
    std::int64_t rate;
    quic::ByteCount sent;  // first packet, from the fresh budget (the burst)
    quic::Time want;
  };
  const Case cases[] = {
      {1'280'000, 12'800, kT0 + 1ms},        // exactly 1 ms
      {12'800'000, 51'200, kT0 + 1ms},       // 100 µs raised to the 1 ms floor
      {65'536, 12'800, kT0 + 19'531'250ns},  // the start rate of BBR's pacer
      {3, 12'800, kT0 + 426'666'666'667ns},  // rounded up
      {1'280'000, 11'520, quic::kNever},     // 1,280 left: send now
      {1'280'000, 11'000, quic::kNever},     // more than a datagram left
      {1'280'000, 12'000, kT0 + 1ms},        // 480 short: 375 µs, floored
      {640'000, 12'800 - 640, kT0 + 1ms},    // 640 short at 640 kB/s: 1 ms
      {128'000, 12'800 - 640, kT0 + 5ms},    // 640 short at 128 kB/s
  };
  for (const Case& c : cases) {
    Pacer pacer([&] { return c.rate; });
    pacer.SentPacket(kT0, c.sent);
    EXPECT_EQ(pacer.TimeUntilSend(), c.want) << c.rate << " " << c.sent;
  }
  Pacer fresh([] { return 1'280'000; });
  EXPECT_EQ(fresh.TimeUntilSend(), quic::kNever);
}

TEST(Pacer, LargerDatagramNeedsMoreBudget) {
  Pacer pacer([] { return 1'000'000; });
  pacer.SentPacket(kT0, 12'800 - 1'280);
  EXPECT_EQ(pacer.TimeUntilSend(), quic::kNever);
  pacer.SetMaxDatagramSize(1'500);
  EXPECT_EQ(pacer.MaxDatagramSize(), 1'500);
  EXPECT_EQ(pacer.TimeUntilSend(), kT0 + 1ms);  // 220 bytes short: 220 µs, floored
  // Ten datagrams of the new size are the burst floor.
  EXPECT_EQ(pacer.Budget(kT0 + 1h), 15'000);
}

TEST(Pacer, HugeRatesAndLongIdleGapsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t rate = std::int64_t{1} << 40;  // ~8.8 Tbit/s
  Pacer pacer([&] { return rate; });
  pacer.SentPacket(kT0, 1'280);
  EXPECT_EQ(pacer.Budget(kT0 + 10h), (std::int64_t{1} << 40) * 4 / 1000);
  rate = kMax;
  EXPECT_EQ(pacer.Budget(kT0 + 10h), kMax / 250);
  EXPECT_EQ(pacer.Budget(quic::Time::max()), kMax / 250);
  rate = 1;
  pacer.SentPacket(kT0, 1'000'000);
  EXPECT_EQ(pacer.TimeUntilSend(), kT0 + 1280s);
  // A rate function that fails to stay positive must not divide by zero.
  rate = 0;
  EXPECT_EQ(pacer.TimeUntilSend(), kT0 + 1280s);
  rate = -5;
  EXPECT_EQ(pacer.Budget(kT0 + 1s), 1);
}

}  // namespace
}  // namespace tunnelcore::congestion
