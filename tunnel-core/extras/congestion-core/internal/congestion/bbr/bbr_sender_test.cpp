#include "extras/congestion-core/internal/congestion/bbr/bbr_sender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"

namespace tunnelcore::congestion::bbr {
namespace {

using namespace std::chrono_literals;

const quic::Time kSenderT0 = quic::Time(1000s);

class SenderFakeRtt : public quic::RttStatsSource {
 public:
  quic::Duration SmoothedRTT() const override { return min; }
  quic::Duration MinRTT() const override { return min; }
  quic::Duration min{0};
};

class BbrTest : public ::testing::Test {
 protected:
  void Make(int random_value = 1, bool debug = true) {
    BbrOptions options;
    options.debug = {debug, [this](std::string_view line) { lines.emplace_back(line); },
                     [] { return "01:02:03"; }};
    options.random = [random_value] { return random_value; };
    s = newBbrSender(1'280, 32 * 1'280, 20'000 * 1'280, std::move(options));
    s->SetRTTStatsProvider(&rtt);
  }

  quic::PacketNumber Send(quic::Time t, quic::ByteCount bytes) {
    s->OnPacketSent(t, inflight, next, bytes, true);
    outstanding[next] = bytes;
    inflight += bytes;
    return next++;
  }

  void Event(quic::Time t, std::vector<quic::PacketNumber> acked,
             std::vector<quic::PacketNumber> lost = {}) {
    std::vector<quic::AckedPacket> a;
    std::vector<quic::LostPacket> l;
    const quic::ByteCount prior = inflight;
    for (auto n : acked) {
      a.push_back({n, outstanding.at(n), t});
      inflight -= outstanding.at(n);
      outstanding.erase(n);
    }
    for (auto n : lost) {
      l.push_back({n, outstanding.at(n)});
      inflight -= outstanding.at(n);
      outstanding.erase(n);
    }
    s->OnCongestionEventEx(prior, t, a, l);
  }

  // One packet into an empty network, acknowledged `rtt` later: a sample of bytes / rtt.
  quic::Time Round(quic::Time t, quic::ByteCount bytes, quic::Duration rtt) {
    const auto n = Send(t, bytes);
    Event(t + rtt, {n});
    return t + rtt;
  }

  // Four rounds of 50,000 bytes in 10 ms (40 Mbit/s): the fourth ends STARTUP, and with nothing
  // in flight DRAIN ends in the same event. Returns the time of that event.
  quic::Time ReachProbeBw() {
    quic::Time t = kSenderT0;
    for (int i = 0; i < 4; ++i) t = Round(t, 50'000, 10ms);
    return t;
  }

  SenderFakeRtt rtt;
  std::unique_ptr<bbrSender> s;
  std::vector<std::string> lines;
  std::map<quic::PacketNumber, quic::ByteCount> outstanding;
  quic::ByteCount inflight = 0;
  quic::PacketNumber next = 1;
};

TEST_F(BbrTest, Construction) {
  Make();
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);
  EXPECT_EQ(s->InitialCongestionWindow(), 40'960);
  EXPECT_EQ(s->MaxCongestionWindow(), 25'600'000);
  EXPECT_EQ(s->RecoveryWindow(), 25'600'000);
  EXPECT_EQ(s->MaxDatagramSize(), 1'280);
  EXPECT_EQ(s->Mode(), STARTUP);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  EXPECT_DOUBLE_EQ(s->PacingGain(), 2.885);
  EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  EXPECT_DOUBLE_EQ(kDrainGain, 0.3466204506065858);
  EXPECT_EQ(s->PacerRate(), 65'536);
  EXPECT_EQ(s->PacerState().BudgetAtLastSent(), 12'800);
  EXPECT_TRUE(s->HasPacingBudget(kSenderT0));
  EXPECT_EQ(s->TimeUntilSend(0), quic::kNever);
  EXPECT_EQ(lines, std::vector<std::string>{"[BBRSender] [01:02:03] Phase: STARTUP\n"});
}

TEST_F(BbrTest, PacerStartsAt65536BytesPerSecond) {
  Make();
  s->OnPacketSent(kSenderT0, 0, 1, 12'800, true);
  EXPECT_FALSE(s->HasPacingBudget(kSenderT0));
  EXPECT_EQ(s->TimeUntilSend(0), kSenderT0 + 19'531'250ns);  // 1,280 bytes at 65,536 B/s
}

TEST_F(BbrTest, TargetsAndFloorsWithoutSamples) {
  Make();
  EXPECT_EQ(s->MinRtt(), 100ms);  // neither a sample nor the connection's
  rtt.min = 30ms;
  EXPECT_EQ(s->MinRtt(), 30ms);
  EXPECT_EQ(s->TargetCongestionWindow(2), 81'920);
  EXPECT_EQ(s->TargetCongestionWindow(1), 40'960);
  EXPECT_EQ(s->TargetCongestionWindow(0.1), 5'120);
  EXPECT_EQ(s->TargetCongestionWindow(0), 5'120);
}

TEST_F(BbrTest, TargetWindowAndPacerRateFromTheModel) {
  Make();
  // 62,500 bytes acknowledged 50 ms after they went into an empty network: 10 Mbit/s.
  Round(kSenderT0, 62'500, 50ms);
  EXPECT_EQ(s->BandwidthEstimate(), 10'000'000u);
  EXPECT_EQ(s->MinRtt(), 50ms);
  EXPECT_EQ(s->TargetCongestionWindow(1), 62'500);
  EXPECT_EQ(s->TargetCongestionWindow(2), 125'000);
  EXPECT_EQ(s->PacerRate(), 2'500'000);
  // Before full bandwidth the window only grows, by what was acknowledged.
  EXPECT_EQ(s->GetCongestionWindow(), 40'960 + 62'500);
  // No connection RTT yet, so the model's pacing rate is the gain times the estimate, truncated
  // (2.885 × 10^7 is just below 28,850,000 in binary floating point).
  EXPECT_EQ(s->PacingRate(), 28'849'999u);
}

TEST_F(BbrTest, InitialPacingRateFromTheConnectionRtt) {
  Make();
  rtt.min = 40ms;
  Round(kSenderT0, 62'500, 50ms);
  EXPECT_EQ(s->PacingRate(), 40'960ull * 1'000'000'000 / 40'000'000 * 8);
}

TEST_F(BbrTest, StartupEndsAfterThreeRoundsWithoutGrowth) {
  Make();
  quic::Time t = kSenderT0;
  for (int i = 0; i < 3; ++i) {
    t = Round(t, 50'000, 10ms);
    EXPECT_EQ(s->Mode(), STARTUP) << i;
  }
  t = Round(t, 50'000, 10ms);
  EXPECT_TRUE(s->IsAtFullBandwidth());
  EXPECT_EQ(s->Mode(), PROBE_BW);  // DRAIN ended at once: nothing in flight
  EXPECT_EQ(s->RoundTripCountValue(), 4u);
  EXPECT_EQ(lines, (std::vector<std::string>{"[BBRSender] [01:02:03] Phase: STARTUP\n",
                                             "[BBRSender] [01:02:03] Phase: DRAIN\n",
                                             "[BBRSender] [01:02:03] Phase: PROBE_BW\n"}));
}

TEST_F(BbrTest, GrowthOfAQuarterResetsTheCount) {
  Make();
  quic::Time t = Round(kSenderT0, 50'000, 10ms);
  t = Round(t, 50'000, 10ms);  // 1 round without growth
  t = Round(t, 62'500, 10ms);  // 50 Mbit/s: exactly 1.25 times, the count restarts
  EXPECT_EQ(s->BandwidthEstimate(), 50'000'000u);
  t = Round(t, 62'500, 10ms);
  t = Round(t, 62'500, 10ms);
  EXPECT_EQ(s->Mode(), STARTUP);
  t = Round(t, 62'500, 10ms);
  EXPECT_EQ(s->Mode(), PROBE_BW);
}

TEST_F(BbrTest, DrainWaitsForTheQueueToEmpty) {
  Make();
  quic::Time t = kSenderT0;
  for (int i = 0; i < 3; ++i) t = Round(t, 50'000, 10ms);
  // The last round leaves 60,000 bytes in flight, above the 50,000-byte BDP.
  const auto n = Send(t, 50'000);
  const auto held = Send(t, 60'000);
  Event(t + 10ms, {n});
  EXPECT_EQ(s->Mode(), DRAIN);
  EXPECT_DOUBLE_EQ(s->PacingGain(), kDrainGain);
  EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  Event(t + 20ms, {held});
  EXPECT_EQ(s->Mode(), PROBE_BW);
}

class StartupLossTest : public BbrTest, public ::testing::WithParamInterface<int> {};

// Eight loss events in a round without growth end STARTUP when more than 2 % of the last
// packet's flight was lost.
TEST_P(StartupLossTest, EndsStartupOnlyAboveTwoPercent) {
  const quic::ByteCount lost_each = GetParam();
  Make();
  quic::Time t = Round(kSenderT0, 50'000, 10ms);
  std::vector<quic::PacketNumber> small;
  for (int i = 0; i < 8; ++i) small.push_back(Send(t, lost_each));
  const auto big = Send(t, 50'000);
  for (int i = 0; i < 8; ++i) Event(t + 1ms + i * 1ms, {}, {small[i]});
  EXPECT_EQ(s->RoundTripCountValue(), 1u);  // loss-only events start no round
  EXPECT_EQ(s->BandwidthEstimate(), 40'000'000u);
  EXPECT_EQ(s->Mode(), STARTUP);
  Event(t + 10ms, {big});
  const double share = 8.0 * lost_each / (8 * lost_each + 50'000);
  EXPECT_EQ(s->Mode() != STARTUP, share > 0.02) << share;
}

// 195 bytes eight times: 3.0 % of 51,560; 65 bytes: 1.0 % of 50,520.
INSTANTIATE_TEST_SUITE_P(Shares, StartupLossTest, ::testing::Values(195, 65));

TEST_F(BbrTest, ProbeBwStartsAtARandomPhaseButNeverTheDrainingOne) {
  struct Case {
    int random;
    int offset;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{2, 3}, Case{6, 7}, Case{7, 0}, Case{9'999, 4},
                        Case{13, 7}, Case{-3, 5}}) {
    Make(c.random, false);
    outstanding.clear();
    inflight = 0;
    ReachProbeBw();
    ASSERT_EQ(s->Mode(), PROBE_BW);
    EXPECT_EQ(s->CycleOffset(), c.offset) << c.random;
    EXPECT_DOUBLE_EQ(s->PacingGain(), pacingGain[c.offset]) << c.random;
    EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  }
}

TEST_F(BbrTest, GainCycle) {
  Make(0, false);  // start at the 1.25 phase
  const quic::Time start = ReachProbeBw();
  ASSERT_EQ(s->CycleOffset(), 0);

  // A minimum RTT has passed, but the flight never reached 1.25 BDP and nothing was lost.
  Round(start, 50'000, 11ms);
  EXPECT_EQ(s->CycleOffset(), 0);

  // A loss ends the probe; the packet sent meanwhile leaves 1,000 bytes in flight.
  const auto a = Send(start + 11ms, 50'000);
  const auto lost = Send(start + 11ms, 1'000);
  const auto small = Send(start + 15ms, 1'000);
  Event(start + 22ms, {a}, {lost});
  EXPECT_EQ(s->CycleOffset(), 1);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 0.75);

  // The 0.75 phase ends early once the flight is at or below the BDP, before a minimum RTT.
  Event(start + 26ms, {small});
  EXPECT_EQ(s->CycleOffset(), 2);

  // Gain 1: exactly one minimum RTT after the phase began is not yet after it.
  Round(start + 26ms, 1'000, 10ms);
  EXPECT_EQ(s->CycleOffset(), 2);
  Round(start + 36ms, 1'000, 11ms);
  EXPECT_EQ(s->CycleOffset(), 3);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 1.0);
}

TEST_F(BbrTest, ProbeBwPhaseWithEnoughFlightAdvances) {
  Make(0, false);
  const quic::Time start = ReachProbeBw();
  const auto a = Send(start, 50'000);
  Send(start, 12'500);  // 62,500 in flight: the 1.25 target window
  Event(start + 11ms, {a});
  EXPECT_EQ(s->CycleOffset(), 1);
}

TEST_F(BbrTest, ProbeRttEntryAndExit) {
  Make(1);
  const quic::Time start = ReachProbeBw();
  lines.clear();
  const auto f = Send(start, 1'000);  // into an empty network
  const auto p = Send(start, 1'000);
  Event(start + 10ms, {f});  // clears the quiescence mark
  // Ten seconds after the minimum RTT was set, a packet sent with data in flight.
  const auto q = Send(kSenderT0 + 10'100ms, 1'000);
  Event(kSenderT0 + 10'110ms, {q});
  EXPECT_EQ(s->Mode(), PROBE_RTT);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 1.0);
  EXPECT_EQ(s->GetCongestionWindow(), 5'120);
  EXPECT_TRUE(s->CanSend(5'119));
  EXPECT_FALSE(s->CanSend(5'120));
  EXPECT_EQ(s->ExitProbeRttAt(), kSenderT0 + 10'310ms);  // 1,000 in flight, below 5,120 + 1,452
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[BBRSender] [01:02:03] BandwidthEstimate: 40.00 Mbps, CongestionWindowGain: "
                "2.00, PacingGain: 1.00, PacingRate: 40.00 Mbps\n",
                "[BBRSender] [01:02:03] Phase: PROBE_RTT\n"}));
  lines.clear();

  // A round start, but 200 ms have not passed.
  const auto r = Send(kSenderT0 + 10'110ms, 1'000);
  Event(kSenderT0 + 10'200ms, {r});
  EXPECT_EQ(s->Mode(), PROBE_RTT);
  // Time passed and a round began since: back to PROBE_BW at full bandwidth.
  Event(kSenderT0 + 10'320ms, {p});
  EXPECT_EQ(s->Mode(), PROBE_BW);
  EXPECT_EQ(s->MinRttTimestamp(), kSenderT0 + 10'320ms);
  EXPECT_EQ(s->MinRtt(), 10ms);
  EXPECT_EQ(lines, (std::vector<std::string>{"[BBRSender] [01:02:03] MinRTT: 10ms\n",
                                             "[BBRSender] [01:02:03] Phase: PROBE_BW\n"}));
  EXPECT_GT(s->GetCongestionWindow(), 5'120);  // the kept window applies again
}

TEST_F(BbrTest, ProbeRttWaitsForTheFlightToShrink) {
  Make(1, false);
  const quic::Time start = ReachProbeBw();
  const auto f = Send(start, 1'000);
  const auto big = Send(start, 10'000);
  Event(start + 10ms, {f});
  const auto q = Send(kSenderT0 + 10'100ms, 1'000);
  Event(kSenderT0 + 10'110ms, {q});
  EXPECT_EQ(s->Mode(), PROBE_RTT);
  EXPECT_EQ(s->ExitProbeRttAt(), quic::kNever);  // 10,000 in flight
  Event(kSenderT0 + 10'150ms, {big});
  EXPECT_EQ(s->ExitProbeRttAt(), kSenderT0 + 10'350ms);
}

TEST_F(BbrTest, ProbeRttFromStartupReturnsToStartup) {
  Make(1);
  const quic::Time t = Round(kSenderT0, 50'000, 10ms);
  const auto f = Send(t, 1'000);
  const auto p = Send(t, 1'000);
  Event(t + 10ms, {f});
  const auto q = Send(kSenderT0 + 10'100ms, 1'000);
  Event(kSenderT0 + 10'110ms, {q});
  ASSERT_EQ(s->Mode(), PROBE_RTT);
  const auto r = Send(kSenderT0 + 10'110ms, 1'000);
  Event(kSenderT0 + 10'200ms, {r});
  Event(kSenderT0 + 10'320ms, {p});
  EXPECT_EQ(s->Mode(), STARTUP);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 2.885);
  EXPECT_EQ(lines.back(), "[BBRSender] [01:02:03] Phase: STARTUP\n");
}

TEST_F(BbrTest, NoProbeRttRightAfterSendingIntoAnEmptyNetwork) {
  Make(1, false);
  ReachProbeBw();
  Round(kSenderT0 + 10'100ms, 1'000, 10ms);
  EXPECT_EQ(s->Mode(), PROBE_BW);
  EXPECT_EQ(s->MinRttTimestamp(), kSenderT0 + 10'110ms);  // refreshed all the same
}

TEST_F(BbrTest, RecoveryWindow) {
  Make(1, false);
  const quic::Time p = ReachProbeBw();
  const auto p5 = Send(p, 10'000);
  const auto p6 = Send(p, 10'000);
  const auto p7 = Send(p, 10'000);
  const auto p8 = Send(p, 10'000);

  // Losses at full bandwidth: CONSERVATION, the window is what is in flight plus acknowledged.
  Event(p + 10ms, {p5}, {p6});
  EXPECT_EQ(s->RecoveryState(), CONSERVATION);
  EXPECT_TRUE(s->InRecovery());
  EXPECT_EQ(s->RecoveryWindow(), 30'000);
  EXPECT_EQ(s->GetCongestionWindow(),
            std::min<quic::ByteCount>(s->CongestionWindowField(), 30'000));

  // A loss-only event shrinks it by the bytes lost.
  Event(p + 11ms, {}, {p7});
  EXPECT_EQ(s->RecoveryWindow(), 20'000);

  // Acknowledging the last packet of the round recovery began in is no round start yet.
  const auto p9 = Send(p + 11ms, 10'000);
  const auto p10 = Send(p + 11ms, 2'000);
  Event(p + 20ms, {p8});
  EXPECT_EQ(s->RecoveryState(), CONSERVATION);
  EXPECT_EQ(s->RecoveryWindow(), 22'000);  // at least in flight (12,000) + acknowledged

  // The next round starts with a loss: GROWTH adds what was acknowledged.
  Event(p + 25ms, {p9}, {p10});
  EXPECT_EQ(s->RecoveryState(), GROWTH);
  EXPECT_EQ(s->RecoveryWindow(), 22'000 - 2'000 + 10'000);

  // An event without losses past the last packet sent at the last loss ends recovery.
  const auto p11 = Send(p + 25ms, 1'000);
  Event(p + 36ms, {p11});
  EXPECT_EQ(s->RecoveryState(), NOT_IN_RECOVERY);
  EXPECT_EQ(s->GetCongestionWindow(), s->CongestionWindowField());
}

TEST_F(BbrTest, RecoveryWindowLosingMoreThanItHoldsFallsToTheFloor) {
  Make(1, false);
  const quic::Time p = ReachProbeBw();
  const auto a = Send(p, 1'000);
  const auto b = Send(p, 1'000);
  const auto c = Send(p, 20'000);
  Event(p + 10ms, {a}, {b});
  EXPECT_EQ(s->RecoveryWindow(), 21'000);
  Event(p + 11ms, {}, {c});  // 20,000 lost of 21,000: 1,000 left, raised to the floor
  EXPECT_EQ(s->RecoveryWindow(), 5'120);
  const auto d = Send(p + 11ms, 30'000);
  const auto e = Send(p + 11ms, 30'000);
  Event(p + 12ms, {}, {d});  // more lost than the window: one datagram, then the floors
  EXPECT_EQ(s->RecoveryWindow(), 30'000);  // what is still in flight
  (void)e;
}

TEST_F(BbrTest, LossOnlyEventCountsNoRoundAndNoSample) {
  Make(1, false);
  const quic::Time t = Round(kSenderT0, 50'000, 10ms);
  const auto n = Send(t, 5'000);
  const auto rounds = s->RoundTripCountValue();
  Event(t + 5ms, {}, {n});
  EXPECT_EQ(s->RoundTripCountValue(), rounds);
  EXPECT_EQ(s->BandwidthEstimate(), 40'000'000u);
  EXPECT_EQ(s->Sampler().TotalBytesLost(), 5'000);
  EXPECT_EQ(s->BytesInFlight(), 0);
}

TEST_F(BbrTest, EmptyEventChangesNothing) {
  Make(1, false);
  s->OnCongestionEventEx(0, kSenderT0, {}, {});
  EXPECT_EQ(s->RoundTripCountValue(), 0u);
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);
}

TEST_F(BbrTest, SetMaxDatagramSizeRefusesDecreases) {
  Make(1, false);
  s->SetMaxDatagramSize(1'400);
  EXPECT_EQ(s->MaxDatagramSize(), 1'400);
  EXPECT_EQ(s->PacerState().MaxDatagramSize(), 1'400);
  EXPECT_EQ(s->GetCongestionWindow(), 40'960);  // windows keep their bytes
  EXPECT_EQ(s->MaxCongestionWindow(), 25'600'000);

  const Status refused = s->ChangeMaxDatagramSize(1'300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "congestion BUG: decreased max datagram size from 1400 to 1300");
  EXPECT_EQ(s->MaxDatagramSize(), 1'400);

  std::vector<std::string> logged;
  auto previous = logger::SetStdSink([&](std::string_view line) { logged.emplace_back(line); });
  s->SetMaxDatagramSize(1'200);
  logger::SetStdSink(previous);
  EXPECT_EQ(s->MaxDatagramSize(), 1'400);
  EXPECT_EQ(s->PacerState().MaxDatagramSize(), 1'400);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("congestion BUG: decreased max datagram size from 1400 to 1200"),
            std::string::npos);
  EXPECT_TRUE(s->ChangeMaxDatagramSize(1'400));  // equal is no decrease
}

TEST_F(BbrTest, ExtremeEstimatesAfterLongIdleGapsSaturate) {
  Make(1, false);
  // 2^62 bytes acknowledged 10 s after sending: an estimate near 3.7 × 10^18 bit/s, whose
  // bandwidth-delay product at twice the gain is past the 64-bit range.
  Round(kSenderT0, std::int64_t{1} << 62, 10s);
  EXPECT_GT(s->BandwidthEstimate(), 3'000'000'000'000'000'000u);
  EXPECT_EQ(s->TargetCongestionWindow(2.885), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s->GetCongestionWindow(), s->MaxCongestionWindow());
  EXPECT_GT(s->PacerRate(), 0);
  // Hours later, at multi-Gbit/s estimates, the pacer and the ack-height tracker stay defined.
  const quic::Time later = kSenderT0 + 100'000h;
  EXPECT_GT(s->PacerState().Budget(later), 0);
  Round(later, 10'000'000'000'000'000, 1ms);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s->MinRtt(), 1ms);
  EXPECT_EQ(s->TargetCongestionWindow(1), 2'305'843'009'213'693);  // 10^6 ns × (2^64 − 1) / 8e9
  EXPECT_LE(s->GetCongestionWindow(), s->MaxCongestionWindow());
  EXPECT_NE(s->TimeUntilSend(0), quic::Time::min());
}

TEST(BbrSwitch, ReadOnceFromTheEnvironment) {
  std::string out;
  BbrOptions options;
  options.debug.sink = [&](std::string_view line) { out += line; };
  options.debug.time_of_day = [] { return "01:02:03"; };
  ::setenv(kDebugSwitch, "1", 1);
  auto on = newBbrSender(1'280, 40'960, 25'600'000, options);
  ::setenv(kDebugSwitch, "on", 1);
  auto off = newBbrSender(1'280, 40'960, 25'600'000, options);
  EXPECT_EQ(out, "[BBRSender] [01:02:03] Phase: STARTUP\n");
  ::unsetenv(kDebugSwitch);
  EXPECT_TRUE(on->DebugEnabled());
  EXPECT_FALSE(off->DebugEnabled());
}

}  // namespace
}  // namespace tunnelcore::congestion::bbr
