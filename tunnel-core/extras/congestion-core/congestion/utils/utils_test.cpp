/*
 * Checks the congestion helpers against a fake connection slot that keeps the controller it is
 * given and counts installs. The tests can then inspect the installed sender's type and sizes, or
 * confirm that nothing was installed.
 */
#include "extras/congestion-core/congestion/utils/utils.h"

#include <gtest/gtest.h>

#include <limits>

namespace tunnelcore::congestion {
namespace {

class FakeConnection : public ControllerSlot {
 public:
  explicit FakeConnection(RemoteAddressKind kind) : kind(kind) {}
  RemoteAddressKind RemoteKind() const override { return kind; }
  void SetCongestionController(std::unique_ptr<quic::CongestionController> c) override {
    controller = std::move(c);
    ++installs;
  }

  RemoteAddressKind kind;
  std::unique_ptr<quic::CongestionController> controller;
  // Stays zero when UseFixedRate refuses a rate, which the refusal test checks.
  int installs = 0;
};

bbr::BbrOptions UtilsQuietBbr() {
  bbr::BbrOptions o;
  o.debug.enabled = false;
  return o;
}

TEST(InitialPacketSize, UdpPeersStartLarger) {
  EXPECT_EQ(GetInitialPacketSize(RemoteAddressKind::kUdp), 1'280);
  EXPECT_EQ(GetInitialPacketSize(RemoteAddressKind::kOther), 1'200);
}

TEST(UseBBR, SizesTheSenderFromThePeerAddress) {
  struct Case {
    RemoteAddressKind kind;
    quic::ByteCount size, initial, max;
  };
  // The expected windows are 32 and 20,000 datagrams of the peer's size: 32 × 1,280 = 40,960, and
  // 20,000 × 1,200 = 24,000,000.
  for (const Case& c : {Case{RemoteAddressKind::kUdp, 1'280, 40'960, 25'600'000},
                        Case{RemoteAddressKind::kOther, 1'200, 38'400, 24'000'000}}) {
    FakeConnection conn(c.kind);
    UseBBR(conn, UtilsQuietBbr());
    ASSERT_EQ(conn.installs, 1);
    // A null cast means UseBBR installed some controller other than a BBR sender, which ends this
    // case.
    auto* sender = dynamic_cast<bbr::bbrSender*>(conn.controller.get());
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->MaxDatagramSize(), c.size);
    EXPECT_EQ(sender->GetCongestionWindow(), c.initial);
    EXPECT_EQ(sender->MaxCongestionWindow(), c.max);
    EXPECT_EQ(sender->Mode(), bbr::STARTUP);
    // The pacer starts at its own 1,280 bytes whatever the sender's size.
    EXPECT_EQ(sender->PacerState().MaxDatagramSize(), 1'280);
  }
}

TEST(UseFixedRate, InstallsTheRate) {
  FakeConnection conn(RemoteAddressKind::kUdp);
  fixedrate::FixedRateOptions options;
  options.debug.enabled = false;
  ASSERT_TRUE(UseFixedRate(conn, 1'250'000, options));
  auto* sender = dynamic_cast<fixedrate::FixedRateSender*>(conn.controller.get());
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->PacingRate(), 1'250'000);
  // The bound itself is accepted and becomes the pacing rate, 2^40 bytes per second.
  ASSERT_TRUE(UseFixedRate(conn, kMaxFixedRate, options));
  EXPECT_EQ(dynamic_cast<fixedrate::FixedRateSender*>(conn.controller.get())->PacingRate(),
            std::int64_t{1} << 40);
}

TEST(UseFixedRate, RefusesRatesThatWouldOverflowOrStall) {
  // Zero and each rate above 2^40 are refused; the expected message spells the bound kMaxFixedRate
  // as 1099511627776, which is 2^40.
  for (std::uint64_t rate : {std::uint64_t{0}, kMaxFixedRate + 1, std::uint64_t{1} << 63,
                             std::numeric_limits<std::uint64_t>::max()}) {
    FakeConnection conn(RemoteAddressKind::kUdp);
    // Called without options, so the default options apply.
    const Status status = UseFixedRate(conn, rate);
    ASSERT_FALSE(status) << rate;
    EXPECT_EQ(status.error().Text(), fmt::format("fixed rate {} out of range: 1 to "
                                                 "1099511627776 bytes per second",
                                                 rate));
    EXPECT_EQ(conn.installs, 0);
  }
}

TEST(IsAcceptedFixedRate, UpToTwoToTheFortieth) {
  // Zero passes this check; only UseFixedRate refuses it.
  EXPECT_TRUE(IsAcceptedFixedRate(0));
  EXPECT_TRUE(IsAcceptedFixedRate(1));
  // A quarter of 2.3 trillion is 575 billion, which is under 2^40 (about 1.0995 trillion); 2.3
  // trillion itself is above it.
  EXPECT_TRUE(IsAcceptedFixedRate(2'300'000'000'000 / 4));
  EXPECT_TRUE(IsAcceptedFixedRate(std::uint64_t{1} << 40));
  EXPECT_FALSE(IsAcceptedFixedRate((std::uint64_t{1} << 40) + 1));
  EXPECT_FALSE(IsAcceptedFixedRate(2'300'000'000'000));
  EXPECT_FALSE(IsAcceptedFixedRate(std::uint64_t{1} << 63));
  EXPECT_FALSE(IsAcceptedFixedRate(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace tunnelcore::congestion
