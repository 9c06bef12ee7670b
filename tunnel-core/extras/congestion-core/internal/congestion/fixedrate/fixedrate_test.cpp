/*
 * Checks the fixed-rate sender against a fake RTT source, a zero Unix offset and a captured debug
 * sink, so that windows, pacing, ACK-rate slots and log lines can be compared with exact numbers.
 * Each case builds a fresh sender through the fixture, so no slot state carries over from one case
 * to the next.
 */
#include "extras/congestion-core/internal/congestion/fixedrate/fixedrate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace tunnelcore::congestion::fixedrate {
namespace {

using namespace std::chrono_literals;

// The sender reads these fields on every call, so tests may set them after the sender is built.
class FakeRtt : public quic::RttStatsSource {
 public:
  quic::Duration SmoothedRTT() const override { return smoothed; }
  quic::Duration MinRTT() const override { return min; }
  quic::Duration smoothed{0};
  quic::Duration min{0};
};

// With a zero Unix offset the steady clock reads as Unix time, so seconds are easy to pick.
quic::Time At(std::chrono::nanoseconds unix_time) { return quic::Time(unix_time); }

class FixedRateTest : public ::testing::Test {
 protected:
  std::unique_ptr<FixedRateSender> Make(std::int64_t bps, bool debug = false) {
    FixedRateOptions options;
    // Lines go to the fixture's vector and the clock text is fixed, so log lines can be compared
    // word for word.
    options.debug = {debug, [this](std::string_view line) { lines.emplace_back(line); },
                     [] { return "12:34:56"; }};
    options.unix_offset = 0ns;
    auto sender = NewFixedRateSender(bps, std::move(options));
    sender->SetRTTStatsProvider(&rtt);
    return sender;
  }

  static void Event(FixedRateSender& s, quic::Time t, std::size_t acked, std::size_t lost) {
    // The sender reads only how many entries each span holds.
    std::vector<quic::AckedPacket> a(acked, quic::AckedPacket{1, 1'280, t});
    std::vector<quic::LostPacket> l(lost, quic::LostPacket{2, 1'280});
    s.OnCongestionEventEx(0, t, a, l);
  }

  FakeRtt rtt;
  std::vector<std::string> lines;
};

TEST_F(FixedRateTest, Construction) {
  auto s = Make(1'250'000);
  EXPECT_EQ(s->AckRate(), 1.0);
  EXPECT_EQ(s->MaxDatagramSize(), 1'280);
  EXPECT_EQ(s->PacingRate(), 1'250'000);
  // 12,800 bytes is ten 1,280-byte datagrams.
  EXPECT_EQ(s->PacerState().BudgetAtLastSent(), 12'800);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_FALSE(s->InSlowStart());
}

TEST_F(FixedRateTest, CongestionWindow) {
  struct Case {
    std::int64_t bps;
    quic::Duration srtt;
    quic::ByteCount window;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // 2^40 × 10^7 s × 2, and the maximum × 1 s × 2, both exceed int64, so TruncateSaturating pins
  // them at the int64 maximum.
  const Case cases[] = {
      {1'250'000, 0ns, 10'240},                    // no RTT sample yet
      {1'250'000, -5ms, 10'240},                   // nonsense reads as none
      {1'250'000, 100ms, 250'000},                 // twice one RTT of the rate
      {1'250'000, 1'500ms, 3'750'000},             // whole and fractional seconds
      {1'250'000, 1us, 1'280},                     // at least one datagram
      {std::int64_t{1} << 40, 10'000'000s, kMax},  // saturates instead of overflowing
      {kMax, 1s, kMax},
  };
  for (const Case& c : cases) {
    auto s = Make(c.bps);
    rtt.smoothed = c.srtt;
    EXPECT_EQ(s->GetCongestionWindow(), c.window) << c.bps << " " << c.srtt.count();
  }
  // No RTT provider is set on this sender, which counts as having no sample.
  auto unwired = NewFixedRateSender(1'250'000, {{false, nullptr, nullptr}, 0ns});
  EXPECT_EQ(unwired->GetCongestionWindow(), 10'240);
}

TEST_F(FixedRateTest, CanSendWhileTheWindowCoversTheFlight) {
  auto s = Make(1'250'000);
  rtt.smoothed = 100ms;
  EXPECT_TRUE(s->CanSend(249'999));
  // The window at 100 ms is exactly 250,000, and a flight equal to it still passes.
  EXPECT_TRUE(s->CanSend(250'000));
  EXPECT_FALSE(s->CanSend(250'001));
}

TEST_F(FixedRateTest, AckRateFollowsTheLastFiveSeconds) {
  struct Case {
    std::size_t acked;
    std::size_t lost;
    double ack_rate;
    std::int64_t pacing;
    quic::ByteCount window;  // at a smoothed RTT of 100 ms
  };
  // A worked row: 90 of 100 gives 0.9, pacing of 1,250,000 / 0.9 = 1,388,888 and a window of
  // 250,000 / 0.9 = 277,777 after truncation.
  const Case cases[] = {
      {40, 9, 1.0, 1'250'000, 250'000},  // 49 samples are not enough
      {49, 0, 1.0, 1'250'000, 250'000},  {50, 0, 1.0, 1'250'000, 250'000},
      {90, 10, 0.9, 1'388'888, 277'777}, {80, 20, 0.8, 1'562'500, 312'500},
      {60, 40, 0.8, 1'562'500, 312'500},  // 0.6 is clamped to 0.8
      {0, 100, 0.8, 1'562'500, 312'500},
  };
  for (const Case& c : cases) {
    auto s = Make(1'250'000);
    rtt.smoothed = 100ms;
    Event(*s, At(1000s), c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s->AckRate(), c.ack_rate) << c.acked << "/" << c.lost;
    EXPECT_EQ(s->PacingRate(), c.pacing) << c.acked << "/" << c.lost;
    EXPECT_EQ(s->GetCongestionWindow(), c.window) << c.acked << "/" << c.lost;
  }
}

TEST_F(FixedRateTest, SlotsAddWithinASecondAndAgeOut) {
  auto s = Make(1'000'000);
  Event(*s, At(1000s), 30, 10);
  Event(*s, At(1000s + 999ms), 20, 5);  // same Unix second: adds
  const pktInfo& slot = s->Slot(1000 % 5);
  EXPECT_EQ(slot.Timestamp, 1000);
  EXPECT_EQ(slot.AckCount, 50u);
  EXPECT_EQ(slot.LossCount, 15u);
  EXPECT_DOUBLE_EQ(s->AckRate(), 0.8);  // 50 of 65 is below 0.8

  // Spread over several seconds, all within the last five, they still count together.
  Event(*s, At(1003s), 35, 0);
  // Seconds 1000 (50 acks, 15 losses) and 1003 (35 acks) together give 85 acks of 100 samples.
  EXPECT_DOUBLE_EQ(s->AckRate(), 85.0 / 100);

  // Five seconds later the same slot is overwritten, not added to.
  Event(*s, At(1005s), 3, 1);
  // 1005 mod 5 is 0, the slot that second 1000 held.
  EXPECT_EQ(s->Slot(0).Timestamp, 1005);
  EXPECT_EQ(s->Slot(0).AckCount, 3u);
  EXPECT_EQ(s->Slot(0).LossCount, 1u);
  // Second 1000 is gone, 1003 and 1005 leave 39 samples.
  EXPECT_DOUBLE_EQ(s->AckRate(), 1.0);

  // Seconds more than five back stop counting even while their slot is untouched.
  Event(*s, At(1006s), 60, 0);
  // Second 1006 (60 acks) joins 1003 (35 acks) and 1005 (3 acks, 1 loss): 98 acks of 99.
  EXPECT_DOUBLE_EQ(s->AckRate(), 98.0 / 99);
  Event(*s, At(1012s), 1, 0);
  // At 1012 only its own slot is recent enough, which is one sample, so the rate falls back to 1.
  EXPECT_DOUBLE_EQ(s->AckRate(), 1.0);
}

TEST_F(FixedRateTest, UnixOffsetShiftsTheSeconds) {
  FixedRateOptions options;
  options.debug.enabled = false;
  options.unix_offset = 1'700'000'000s;
  auto s = NewFixedRateSender(1'000'000, std::move(options));
  Event(*s, quic::Time(7s), 1, 0);
  // 7 s on the steady clock plus the offset is second 1,700,000,007, which maps to slot 2.
  EXPECT_EQ(s->Slot((1'700'000'007) % 5).Timestamp, 1'700'000'007);
}

TEST_F(FixedRateTest, AckRateLinesAtMostEveryTwoSeconds) {
  auto s = Make(1'250'000, true);
  // This prints as 123 because the conversion to milliseconds truncates.
  rtt.smoothed = 123'900us;
  Event(*s, At(1000s), 1, 0);
  Event(*s, At(1000s + 100ms), 1, 0);
  Event(*s, At(1001s), 60, 40);
  Event(*s, At(1002s), 100, 0);
  Event(*s, At(1002s + 500ms), 1, 0);
  Event(*s, At(1003s), 1, 0);
  Event(*s, At(1004s), 200, 0);
  // Only the events at 1000, 1002 and 1004 are two seconds past the last printed line. At 1002 the
  // slots hold 2 acks, 60/40 and 100 acks, giving 162 of 202; at 1004 all five seconds give 364 of
  // 404.
  const std::vector<std::string> want = {
      "[FixedRateSender] [12:34:56] Not enough samples (total=1, ack=1, loss=0, rtt=123)\n",
      "[FixedRateSender] [12:34:56] ACK rate: 0.80 (total=202, ack=162, loss=40, rtt=123)\n",
      "[FixedRateSender] [12:34:56] ACK rate: 0.90 (total=404, ack=364, loss=40, rtt=123)\n",
  };
  EXPECT_EQ(lines, want);
  // Unprinted updates still applied.
  EXPECT_DOUBLE_EQ(s->AckRate(), 364.0 / 404);
}

TEST_F(FixedRateTest, ClampedLineText) {
  auto s = Make(1'250'000, true);
  rtt.smoothed = 100ms;
  Event(*s, At(1000s), 60, 40);
  ASSERT_EQ(lines.size(), 1u);
  // 60 of 100 is below 0.8, so the text comes from the clamped branch.
  EXPECT_EQ(lines[0],
            "[FixedRateSender] [12:34:56] ACK rate too low: 0.60, clamped to 0.80 (total=100, "
            "ack=60, loss=40, rtt=100)\n");
}

TEST_F(FixedRateTest, NoLinesWithDebugOff) {
  auto s = Make(1'250'000, false);
  Event(*s, At(1000s), 60, 40);
  // This also checks that SetMaxDatagramSize writes no line while debug is off.
  s->SetMaxDatagramSize(1'400);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FixedRateTest, SetMaxDatagramSize) {
  auto s = Make(1'250'000, true);
  s->SetMaxDatagramSize(1'400);
  EXPECT_EQ(s->MaxDatagramSize(), 1'400);
  EXPECT_EQ(s->PacerState().MaxDatagramSize(), 1'400);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[FixedRateSender] [12:34:56] SetMaxDatagramSize: 1400\n"});
  rtt.smoothed = 1us;
  // At 1 µs the window falls to its floor, which is now the new 1,400-byte datagram size.
  EXPECT_EQ(s->GetCongestionWindow(), 1'400);
}

TEST_F(FixedRateTest, PacingBudgetAndSendTime) {
  auto s = Make(1'280'000);
  const quic::Time t0 = At(1000s);
  EXPECT_TRUE(s->HasPacingBudget(t0));
  EXPECT_EQ(s->TimeUntilSend(0), quic::kNever);
  // Sending 11,600 of the 12,800-byte budget leaves less than one 1,280-byte datagram.
  s->OnPacketSent(t0, 0, 0, 11'600, true);
  EXPECT_FALSE(s->HasPacingBudget(t0));  // 1,200 left
  EXPECT_EQ(s->TimeUntilSend(0), t0 + 1ms);
  EXPECT_TRUE(s->HasPacingBudget(t0 + 63us));  // 80 more bytes at 1.28 MB/s
  // 80 bytes at 1,280,000 bytes per second take 62.5 µs, so 62 µs falls short.
  EXPECT_FALSE(s->HasPacingBudget(t0 + 62us));
}

TEST(FixedRateSwitch, ReadOnceFromTheEnvironment) {
  ::setenv(kDebugSwitch, "True", 1);
  // Each sender reads the switch when it is built: "True" turns debug on and "yes" does not, and
  // later setenv calls leave senders already built unchanged.
  auto on = NewFixedRateSender(1'000);
  ::setenv(kDebugSwitch, "yes", 1);
  auto off = NewFixedRateSender(1'000);
  ::unsetenv(kDebugSwitch);
  auto unset = NewFixedRateSender(1'000);
  EXPECT_TRUE(on->DebugEnabled());
  EXPECT_FALSE(off->DebugEnabled());
  EXPECT_FALSE(unset->DebugEnabled());
}

}  // namespace
}  // namespace tunnelcore::congestion::fixedrate
