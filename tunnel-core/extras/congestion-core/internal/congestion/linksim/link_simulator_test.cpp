#include <gtest/gtest.h>

#include "link_simulator_for_test.h"

namespace tunnelcore::congestion::linksim {
namespace {

const Time kT0 = Time(1000s);

TEST(Bottleneck, SerialisesAtTheRateThenDelays) {
  // 1,200 bytes at 9.6 Mbit/s take 1 ms on the wire.
  Bottleneck b({9'600'000, 20ms, 10'000, 0, 1});
  EXPECT_EQ(b.Admit(kT0, 1200), kT0 + 21ms);
  EXPECT_EQ(b.Admit(kT0, 1200), kT0 + 22ms);  // waits behind the first
  EXPECT_EQ(b.Queued(kT0), 2400);
  EXPECT_EQ(b.Queued(kT0 + 1ms), 1200);
  EXPECT_EQ(b.Admit(kT0 + 5ms, 1200), kT0 + 26ms);  // idle link again
}

TEST(Bottleneck, DropsTheTailBeyondTheQueue) {
  Bottleneck b({9'600'000, 0ms, 3'000, 0, 1});
  EXPECT_TRUE(b.Admit(kT0, 1200));
  EXPECT_TRUE(b.Admit(kT0, 1200));
  EXPECT_FALSE(b.Admit(kT0, 1200));  // 3,600 bytes would not fit
  EXPECT_TRUE(b.Admit(kT0, 600));
  EXPECT_TRUE(b.Admit(kT0 + 1ms, 1200));  // the first has left
  EXPECT_EQ(b.Stats().dropped_queue, 1u);
  EXPECT_EQ(b.Stats().admitted, 4u);
}

TEST(Bottleneck, LosesTheConfiguredShareReproducibly) {
  auto lost = [](std::uint64_t seed) {
    Bottleneck b({0, 10ms, 0, 0.1, seed});
    for (int i = 0; i < 20'000; ++i) {
      auto at = b.Admit(kT0, 1200);
      if (at) {
        EXPECT_EQ(*at, kT0 + 10ms);  // no rate limit: only the delay
      }
    }
    return b.Stats().dropped_loss;
  };
  EXPECT_NEAR(static_cast<double>(lost(5)), 2'000, 150);
  EXPECT_EQ(lost(5), lost(5));
  EXPECT_NE(lost(5), lost(6));
}

TEST(LinkSimulator, HandshakesAndUploadsAtTheLinkRate) {
  LinkSimulator sim({8'000'000, 15ms, 100'000, 0, 1});
  sim.Start([](ControllerSlot& slot) {
    EXPECT_EQ(slot.RemoteKind(), RemoteAddressKind::kUdp);
    bbr::BbrOptions quiet;
    quiet.debug.enabled = false;
    quiet.random = [] { return 0; };
    UseBBR(slot, quiet);
  });
  EXPECT_TRUE(sim.Connection().HandshakeConfirmed());
  // One round trip of the handshake: the padded Initial took 1.2 ms on the wire.
  EXPECT_EQ(sim.Rtt().MinRTT(), 30ms + 1200us);
  EXPECT_NE(dynamic_cast<bbr::bbrSender*>(&sim.Controller()), nullptr);
  sim.RunFor(1s);
  const std::uint64_t before = sim.Delivered();
  sim.RunFor(2s);
  // Stream bytes: the link's rate less the packet and frame headers.
  EXPECT_NEAR(static_cast<double>(sim.Delivered() - before) * 8 / 2, 8e6 * 0.975, 8e6 * 0.02);
  EXPECT_EQ(sim.ForwardCounters().dropped_loss, 0u);
  // Every second packet is acknowledged at once.
  EXPECT_NEAR(static_cast<double>(sim.Far().AcksSent()),
              static_cast<double>(sim.ForwardCounters().admitted) / 2,
              static_cast<double>(sim.ForwardCounters().admitted) * 0.02);
}

}  // namespace
}  // namespace tunnelcore::congestion::linksim
