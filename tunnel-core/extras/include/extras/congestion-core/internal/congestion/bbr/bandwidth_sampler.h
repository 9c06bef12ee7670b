#pragma once

#include <cstdint>
#include <span>

#include "extras/congestion-core/internal/congestion/bbr/bandwidth.h"
#include "extras/congestion-core/internal/congestion/bbr/packet_number_indexed_queue.h"
#include "extras/congestion-core/internal/congestion/bbr/windowed_filter.h"
#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::bbr {

// The connection's totals at the moment a packet was sent.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  quic::ByteCount totalBytesSent = 0;
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
  // Including the packet itself.
  quic::ByteCount bytesInFlight = 0;
};

struct connectionStateOnSentPacket {
  quic::Time sentTime;
  quic::ByteCount size = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::Time lastAckedPacketSentTime;
  quic::Time lastAckedPacketAckTime;
  bbr::sendTimeState sendTimeState;
};

// What one acknowledged packet says about the path; an invalid state carries nothing.
struct bandwidthSample {
  Bandwidth bandwidth = 0;
  quic::Duration rtt = kInfiniteRtt;
  Bandwidth sendRate = kInfiniteBandwidth;
  bbr::sendTimeState stateAtSend;
};

// What one congestion event says about the path, for the controller.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  quic::Duration sampleRtt = kInfiniteRtt;
  sendTimeState lastPacketSendState;
  quic::ByteCount extraAcked = 0;
};

inline bandwidthSample newBandwidthSample() { return {}; }
inline congestionEventSample newCongestionEventSample() { return {}; }

struct extraAckedEvent {
  quic::ByteCount extraAcked = 0;
  quic::ByteCount bytesAcked = 0;
  quic::Duration timeDelta{0};
  RoundTripCount round = 0;
};

// Measures how far acknowledgements run ahead of what the estimated bandwidth explains (ACK
// aggregation), as the largest excess over the last round trips.
class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(RoundTripCount windowLength);

  // The excess of this epoch, or 0 when a new epoch begins.
  quic::ByteCount Update(Bandwidth bandwidthEstimate, RoundTripCount roundTripCount,
                         quic::Time ackTime, quic::ByteCount bytesAcked);
  quic::ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }

 private:
  static int compareExtraAcked(const extraAckedEvent& a, const extraAckedEvent& b);

  WindowedFilter<extraAckedEvent, RoundTripCount> maxAckHeightFilter;
  quic::Time aggregationEpochStartTime;
  quic::ByteCount aggregationEpochBytes = 0;
  double ackAggregationBandwidthThreshold = 1.0;
};

// Turns acknowledgements into delivery-rate and RTT samples, keeping the send state of every
// packet from the least unacknowledged one to the last one sent.
class bandwidthSampler {
 public:
  static constexpr std::size_t kInitialStateCapacity = 256;

  explicit bandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength);

  void OnPacketSent(quic::Time sentTime, quic::PacketNumber packetNumber, quic::ByteCount bytes,
                    quic::ByteCount bytesInFlight, bool isRetransmittable);
  congestionEventSample OnCongestionEvent(quic::Time ackTime,
                                          std::span<const quic::AckedPacket> ackedPackets,
                                          std::span<const quic::LostPacket> lostPackets,
                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                          RoundTripCount roundTripCount);
  void OnAppLimited();
  void RemoveObsoletePackets(quic::PacketNumber leastUnacked);

  quic::ByteCount TotalBytesAcked() const { return totalBytesAcked; }
  quic::ByteCount TotalBytesLost() const { return totalBytesLost; }
  quic::ByteCount TotalBytesSent() const { return totalBytesSent; }
  quic::ByteCount MaxAckHeight() const { return maxAckHeightTracker.Get(); }
  bool IsAppLimited() const { return isAppLimited; }
  quic::PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase; }
  const packetNumberIndexedQueue<connectionStateOnSentPacket>& States() const {
    return connectionStateMap;
  }

 private:
  bandwidthSample onPacketAcknowledged(quic::Time ackTime, quic::PacketNumber packetNumber);
  sendTimeState OnPacketLost(quic::PacketNumber packetNumber, quic::ByteCount bytesLost);
  quic::ByteCount onAckEventEnd(Bandwidth bandwidthEstimate, RoundTripCount roundTripCount);

  quic::ByteCount totalBytesSent = 0;
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::Time lastAckedPacketSentTime;
  quic::Time lastAckedPacketAckTime;
  quic::PacketNumber lastSentPacket = quic::kInvalidPacketNumber;
  quic::PacketNumber lastAckedPacket = quic::kInvalidPacketNumber;
  bool isAppLimited = false;
  quic::PacketNumber endOfAppLimitedPhase = quic::kInvalidPacketNumber;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap;
  bbr::maxAckHeightTracker maxAckHeightTracker;
  quic::ByteCount totalBytesAckedAfterLastAckEvent = 0;
};

}  // namespace tunnelcore::congestion::bbr
