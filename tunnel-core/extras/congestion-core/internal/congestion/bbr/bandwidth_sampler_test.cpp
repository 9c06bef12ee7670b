#include "extras/congestion-core/internal/congestion/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tunnelcore::congestion::bbr {
namespace {

using namespace std::chrono_literals;

const quic::Time kSamplerT0 = quic::Time(100s);

std::vector<quic::AckedPacket> Acks(std::initializer_list<quic::PacketNumber> numbers,
                                    quic::ByteCount bytes = 1'250) {
  std::vector<quic::AckedPacket> out;
  for (auto n : numbers) out.push_back({n, bytes, quic::kNever});
  return out;
}

TEST(Bandwidth, FromDeltaAndBack) {
  EXPECT_EQ(BandwidthFromDelta(1'250, 50ms), 200'000u);
  EXPECT_EQ(BandwidthFromDelta(1'000, 3ns), 333'333'333'333ull * 8);  // divides, then times 8
  EXPECT_EQ(BandwidthFromDelta(1'000, 0ns), kInfiniteBandwidth);
  EXPECT_EQ(BandwidthFromDelta(0, 1ms), 0u);
  EXPECT_EQ(BandwidthFromDelta(std::numeric_limits<std::int64_t>::max(), 1ns), kInfiniteBandwidth);
  EXPECT_EQ(bytesFromBandwidthAndTimeDelta(10'000'000, 50ms), 62'500);
  EXPECT_EQ(bytesFromBandwidthAndTimeDelta(kInfiniteBandwidth, quic::Duration::max()),
            std::numeric_limits<std::int64_t>::max());
  // 40 Gbit/s over ten idle hours is far beyond 64-bit products but a plain byte count.
  EXPECT_EQ(bytesFromBandwidthAndTimeDelta(40'000'000'000, 10h), 180'000'000'000'000);
}

TEST(BandwidthSampler, FirstPacketIntoAnEmptyNetwork) {
  bandwidthSampler s(10);
  s.OnPacketSent(kSamplerT0, 1, 1'250, 0, true);
  EXPECT_EQ(s.TotalBytesSent(), 1'250);
  const auto acks = Acks({1});
  const congestionEventSample e =
      s.OnCongestionEvent(kSamplerT0 + 50ms, acks, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleMaxBandwidth, 200'000u);  // 1,250 × 10^9 / 50,000,000 × 8
  EXPECT_FALSE(e.sampleIsAppLimited);
  EXPECT_EQ(e.sampleRtt, 50ms);
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 1'250);
  EXPECT_EQ(e.lastPacketSendState.bytesInFlight, 1'250);
  EXPECT_EQ(e.extraAcked, 0);  // the first acknowledgement opens the first epoch
  EXPECT_EQ(s.TotalBytesAcked(), 1'250);
  // The state stays until trimmed.
  EXPECT_NE(s.States().FirstPacket(), -1);
  s.RemoveObsoletePackets(2);
  EXPECT_EQ(s.States().Len(), 0u);
}

TEST(BandwidthSampler, AckAtTheReferenceTimeGivesNoSample) {
  bandwidthSampler s(10);
  s.OnPacketSent(kSamplerT0, 1, 1'250, 0, true);
  const auto acks = Acks({1});
  const congestionEventSample e =
      s.OnCongestionEvent(kSamplerT0, acks, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, kInfiniteRtt);
  EXPECT_FALSE(e.lastPacketSendState.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 1'250);  // the bytes count all the same
}

TEST(BandwidthSampler, SlowerOfSendAndAckRate) {
  bandwidthSampler s(10);
  // Ten packets of 1,000 bytes, one per 10 ms, all acknowledged together 100 ms after the first.
  for (int i = 0; i < 10; ++i) s.OnPacketSent(kSamplerT0 + i * 10ms, i, 1'000, i * 1'000, true);
  const auto acks = Acks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1'000);
  const congestionEventSample e =
      s.OnCongestionEvent(kSamplerT0 + 100ms, acks, {}, 0, kInfiniteBandwidth, 1);
  // Packet 9: 9,000 bytes sent in 90 ms after the reference (800 kbit/s); its acknowledgements
  // arrived at 10,000 bytes per 100 ms, also 800 kbit/s. The sender's pace bounds the sample.
  EXPECT_EQ(e.sampleMaxBandwidth, 800'000u);
  EXPECT_EQ(e.sampleRtt, 10ms);  // the smallest RTT, of the last packet
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 10'000);
}

TEST(BandwidthSampler, UnknownAcksAndLosses) {
  bandwidthSampler s(10);
  s.OnPacketSent(kSamplerT0, 1, 1'000, 0, true);
  s.OnPacketSent(kSamplerT0 + 1ms, 2, 500, 1'000, false);  // no state for ack-only packets
  EXPECT_EQ(s.TotalBytesSent(), 1'000);
  EXPECT_EQ(s.States().Len(), 1u);

  const auto acks = Acks({2, 77});
  congestionEventSample e =
      s.OnCongestionEvent(kSamplerT0 + 10ms, acks, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(s.TotalBytesAcked(), 0);

  const std::vector<quic::LostPacket> lost = {{1, 1'000}, {99, 300}};
  e = s.OnCongestionEvent(kSamplerT0 + 20ms, {}, lost, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(s.TotalBytesLost(), 1'300);
  EXPECT_TRUE(e.lastPacketSendState.isValid);  // packet 1's, the last valid one
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 1'000);
  EXPECT_EQ(e.sampleRtt, kInfiniteRtt);
  EXPECT_EQ(e.extraAcked, 0);
}

TEST(BandwidthSampler, LastPacketStateIsOfTheHigherNumber) {
  for (const bool lost_higher : {false, true}) {
    bandwidthSampler s(10);
    s.OnPacketSent(kSamplerT0, 1, 1'000, 0, true);
    s.OnPacketSent(kSamplerT0 + 1ms, 2, 1'000, 1'000, true);
    const auto acks = Acks({lost_higher ? 1 : 2}, 1'000);
    const std::vector<quic::LostPacket> lost = {{lost_higher ? 2 : 1, 1'000}};
    const auto e = s.OnCongestionEvent(kSamplerT0 + 30ms, acks, lost, 0, kInfiniteBandwidth, 1);
    EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 2'000) << lost_higher;
    EXPECT_EQ(e.lastPacketSendState.bytesInFlight, 2'000) << lost_higher;
  }
}

TEST(BandwidthSampler, AppLimitedPhaseEndsAfterItsLastPacket) {
  bandwidthSampler s(10);
  s.OnPacketSent(kSamplerT0, 1, 1'000, 0, true);
  s.OnAppLimited();
  EXPECT_TRUE(s.IsAppLimited());
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 1);
  s.OnPacketSent(kSamplerT0 + 1ms, 2, 1'000, 1'000, true);

  auto e = s.OnCongestionEvent(kSamplerT0 + 20ms, Acks({1}, 1'000), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(s.IsAppLimited());  // 1 is not after the end of the phase
  EXPECT_FALSE(e.sampleIsAppLimited);
  e = s.OnCongestionEvent(kSamplerT0 + 25ms, Acks({2}, 1'000), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_FALSE(s.IsAppLimited());
  EXPECT_TRUE(e.sampleIsAppLimited);  // packet 2 was sent while limited
  EXPECT_TRUE(e.lastPacketSendState.isAppLimited);
}

TEST(MaxAckHeightTracker, EpochsFasterThanTheEstimateCountTheExcess) {
  maxAckHeightTracker t(10);
  const Bandwidth bw = 8'000;  // 1,000 bytes per second
  EXPECT_EQ(t.Update(bw, 1, kSamplerT0, 1'000), 0);
  // 100 ms at the estimate explain 100 bytes; 1,000 arrived already.
  EXPECT_EQ(t.Update(bw, 1, kSamplerT0 + 100ms, 5'000), 5'900);
  EXPECT_EQ(t.Get(), 5'900);
  // 10 s explain 10,000 bytes, more than the epoch's 6,000: a new epoch, no excess.
  EXPECT_EQ(t.Update(bw, 2, kSamplerT0 + 10s, 100), 0);
  EXPECT_EQ(t.Get(), 5'900);
  EXPECT_EQ(t.Update(bw, 3, kSamplerT0 + 10s + 50ms, 200), 250);  // 100 + 200 − 50
  EXPECT_EQ(t.Get(), 5'900);
  // Ten round trips later the old excess has left the window.
  EXPECT_EQ(t.Update(bw, 14, kSamplerT0 + 10s + 100ms, 10), 210);  // 310 − 100
  EXPECT_EQ(t.Get(), 210);
}

TEST(MaxAckHeightTracker, HugeEstimatesAfterLongGapsStayDefined) {
  maxAckHeightTracker t(10);
  EXPECT_EQ(t.Update(kInfiniteBandwidth, 1, kSamplerT0, 1'000), 0);
  EXPECT_EQ(t.Update(kInfiniteBandwidth, 1, kSamplerT0 + 100'000h, 1'000), 0);
  EXPECT_EQ(t.Update(0, 1, kSamplerT0 + 100'001h, std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(BandwidthSampler, SecondFastEventReportsExtraAcked) {
  bandwidthSampler s(10);
  for (int i = 0; i < 4; ++i) s.OnPacketSent(kSamplerT0, i, 1'000, i * 1'000, true);
  // First event opens the epoch; the second arrives 1 ms later with 2,000 more bytes although
  // the estimate of 8 Mbit/s explains only 1,000 bytes per ms.
  auto e = s.OnCongestionEvent(kSamplerT0 + 10ms, Acks({0, 1}, 1'000), {}, 8'000'000,
                               kInfiniteBandwidth, 1);
  EXPECT_EQ(e.extraAcked, 0);
  e = s.OnCongestionEvent(kSamplerT0 + 11ms, Acks({2, 3}, 1'000), {}, 8'000'000, kInfiniteBandwidth,
                          1);
  EXPECT_EQ(e.extraAcked, 3'000);
  EXPECT_EQ(s.MaxAckHeight(), 3'000);
  // Nothing newly acknowledged: no update.
  e = s.OnCongestionEvent(kSamplerT0 + 12ms, Acks({99}, 1'000), {}, 8'000'000, kInfiniteBandwidth,
                          1);
  EXPECT_EQ(e.extraAcked, 0);
}

}  // namespace
}  // namespace tunnelcore::congestion::bbr
