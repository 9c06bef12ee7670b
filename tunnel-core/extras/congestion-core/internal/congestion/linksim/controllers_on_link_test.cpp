// The controllers on a simulated path, driven by the QUIC connection's own recovery code: what
// they must achieve there, not how.

#include <gtest/gtest.h>

#include <vector>

#include "link_simulator_for_test.h"

namespace tunnelcore::congestion::linksim {
namespace {

constexpr ByteCount kPacket = 1280;

bbr::BbrOptions QuietBbr(std::uint32_t seed) {
  bbr::BbrOptions o;
  o.debug.enabled = false;
  o.random = [rng = std::mt19937(seed)]() mutable { return static_cast<int>(rng() % 10'000); };
  return o;
}

void InstallBbr(ControllerSlot& slot) { UseBBR(slot, QuietBbr(7)); }

double MbitPerSecond(std::uint64_t bytes, Duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e6;
}

struct PathCase {
  std::uint64_t rate;
  Duration one_way;
  ByteCount queue;
  double loss;
  Duration run;  // after two seconds of start-up
};

class BbrStartup : public ::testing::TestWithParam<Duration> {};

// Starting from the pacer's 65,536 B/s, the gain of STARTUP finds a 10 Mbit/s link within about
// twelve round trips, whatever the RTT, and the upload keeps it full.
TEST_P(BbrStartup, ReachesNinetyPercentOfTheLinkWithinTwelveRoundTrips) {
  const Duration one_way = GetParam();
  LinkSimulator sim({10'000'000, one_way, 40 * 10'000'000 / 8 * one_way / 1s + 100'000, 0, 1});
  sim.Start(InstallBbr);
  const Duration rtt = sim.BaseRtt();
  int reached = -1;
  std::uint64_t last = 0;
  for (int round = 1; round <= 20 && reached < 0; ++round) {
    sim.RunUntil(sim.UploadStart() + round * rtt);
    if (MbitPerSecond(sim.Delivered() - last, rtt) >= 9) reached = round;
    last = sim.Delivered();
  }
  ASSERT_GT(reached, 0) << "never reached 9 Mbit/s in 20 round trips";
  EXPECT_LE(reached, 12);
  const Time from = sim.Now();
  const std::uint64_t at = sim.Delivered();
  sim.RunFor(3s);
  EXPECT_GE(MbitPerSecond(sim.Delivered() - at, sim.Now() - from), 9);
}

INSTANTIATE_TEST_SUITE_P(Rtts, BbrStartup, ::testing::Values(5ms, 20ms, 75ms));

class BbrInFlight : public ::testing::TestWithParam<PathCase> {};

// The window holds two bandwidth-delay products of the path and the measured ack height; one
// send may overshoot it by a packet.
TEST_P(BbrInFlight, StaysBelowTwoBdpPlusAckHeightPlusTwoPackets) {
  const PathCase c = GetParam();
  LinkSimulator sim({c.rate, c.one_way, c.queue, c.loss, 3});
  sim.Start(InstallBbr);
  auto& bbr = sim.ControllerAs<bbr::bbrSender>();
  ByteCount worst_margin = std::numeric_limits<ByteCount>::max();
  int sends = 0;
  sim.OnSent([&](Time, ByteCount in_flight) {
    const auto bdp =
        static_cast<ByteCount>(static_cast<double>(c.rate) / 8 *
                               std::chrono::duration<double>(sim.Rtt().MinRTT()).count());
    const ByteCount bound = 2 * bdp + bbr.Sampler().MaxAckHeight() + 2 * kPacket;
    worst_margin = std::min(worst_margin, bound - in_flight);
    ++sends;
  });
  sim.RunFor(2s);
  const std::uint64_t after_startup = sim.Delivered();
  sim.RunFor(c.run);
  EXPECT_GT(sends, 1000);
  EXPECT_GE(worst_margin, 0);
  EXPECT_GE(MbitPerSecond(sim.Delivered() - after_startup, c.run), c.rate / 1e6 * 0.9);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BbrInFlight,
    ::testing::Values(PathCase{10'000'000, 20ms, 200'000, 0, 10s},     // deep buffer, one PROBE_RTT
                      PathCase{10'000'000, 20ms, 200'000, 0.01, 10s},  // random loss
                      PathCase{10'000'000, 20ms, 25'000, 0, 4s},       // half a BDP of buffer
                      PathCase{30'000'000, 5ms, 400'000, 0, 1s},
                      PathCase{30'000'000, 75ms, 2'000'000, 0.02, 2s}));

// Under the standing queue of its own two-BDP window the minimum RTT is never refreshed, so it
// expires every ten seconds: the window drops to the PROBE_RTT floor for 200 ms and a round
// trip, the queue drains and the true minimum comes back.
TEST(BbrProbeRtt, EveryTenSecondsUnderAStandingQueue) {
  LinkSimulator sim({4'000'000, 20ms, 100'000, 0, 1});
  sim.Start(InstallBbr);
  auto& bbr = sim.ControllerAs<bbr::bbrSender>();
  const ByteCount bdp = 4'000'000 / 8 * sim.BaseRtt() / 1s;
  struct Visit {
    Time entered, left{};
    ByteCount queue_before = 0, least_queue = std::numeric_limits<ByteCount>::max();
  };
  std::vector<Visit> visits;
  ByteCount queue = 0;
  sim.OnStep([&](Time now) {
    const bool in = bbr.Mode() == bbr::PROBE_RTT;
    const bool was = !visits.empty() && visits.back().left == Time{};
    if (in && !was) visits.push_back({now, {}, queue});
    if (!in && was) visits.back().left = now;
    queue = sim.QueuedAtBottleneck();
    if (in) visits.back().least_queue = std::min(visits.back().least_queue, queue);
  });
  sim.RunFor(32s);
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_GE(visits[0].entered - sim.UploadStart(), 10s);
  EXPECT_LE(visits[0].entered - sim.UploadStart(), 11s);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const Visit& v = visits[i];
    SCOPED_TRACE(i);
    ASSERT_NE(v.left, Time{});
    EXPECT_GE(v.left - v.entered, 200ms);
    EXPECT_LE(v.left - v.entered, 200ms + 4 * sim.BaseRtt());
    EXPECT_GT(v.queue_before, bdp / 2) << "no standing queue";
    EXPECT_LT(v.least_queue, 2 * kPacket) << "the queue did not drain";
    if (i > 0) {
      // Ten seconds after the previous visit refreshed the minimum.
      EXPECT_GE(v.entered - visits[i - 1].left, 10s);
      EXPECT_LE(v.entered - visits[i - 1].left, 10s + 2 * sim.BaseRtt());
    }
  }
  EXPECT_EQ(bbr.MinRtt(), sim.BaseRtt());
  EXPECT_EQ(bbr.Mode(), bbr::PROBE_BW);
}

struct FixedCase {
  std::int64_t target;  // bytes per second
  Duration one_way;
  double loss;
  double expected_share;  // of the target that arrives
};

class FixedRateOnLink : public ::testing::TestWithParam<FixedCase> {};

// Up to a fifth lost, raising the rate by the inverse ACK rate makes what arrives the target;
// beyond it the raise is capped at 1.25 and delivery falls with the loss.
TEST_P(FixedRateOnLink, DeliversItsTarget) {
  const FixedCase c = GetParam();
  LinkSimulator sim({20'000'000, c.one_way, 500'000, c.loss, 11});
  sim.Start([&](ControllerSlot& slot) {
    fixedrate::FixedRateOptions o;
    o.debug.enabled = false;
    o.unix_offset = std::chrono::nanoseconds(0);
    ASSERT_TRUE(UseFixedRate(slot, static_cast<std::uint64_t>(c.target), o).has_value());
  });
  sim.RunFor(6s);  // the ACK rate settles over its five-second slots
  const std::uint64_t stream_before = sim.Delivered();
  const ByteCount datagrams_before = sim.ForwardCounters().admitted_bytes;
  constexpr int kSeconds = 8;
  sim.RunFor(std::chrono::seconds(kSeconds));
  const double expected = static_cast<double>(c.target) * c.expected_share;
  const double datagrams =
      static_cast<double>(sim.ForwardCounters().admitted_bytes - datagrams_before) / kSeconds;
  const double goodput = static_cast<double>(sim.Delivered() - stream_before) / kSeconds;
  EXPECT_NEAR(datagrams, expected, 0.05 * expected);
  EXPECT_NEAR(goodput, expected, 0.05 * expected);
  EXPECT_EQ(sim.ForwardCounters().dropped_queue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, FixedRateOnLink,
    ::testing::Values(FixedCase{250'000, 20ms, 0, 1}, FixedCase{250'000, 20ms, 0.01, 1},
                      FixedCase{250'000, 20ms, 0.05, 1}, FixedCase{250'000, 20ms, 0.10, 1},
                      FixedCase{250'000, 20ms, 0.20, 1}, FixedCase{500'000, 75ms, 0.05, 1},
                      FixedCase{500'000, 75ms, 0.20, 1},
                      FixedCase{250'000, 20ms, 0.30, 0.7 / 0.8}));

}  // namespace
}  // namespace tunnelcore::congestion::linksim
