/*
 * Measures delivery rate per acknowledged packet. On each retransmittable send, the sampler
 * snapshots the connection totals and a reference point: the send and ack times and the bytes sent
 * as of the last acknowledged packet. When that packet is acknowledged, it derives a send rate and
 * an ack rate over the interval since the reference and reports the slower. OnCongestionEvent
 * handles losses first, then acks, and combines the samples into one event. It then passes the
 * newly acknowledged bytes to maxAckHeightTracker, which measures how far acknowledgements run
 * ahead of the bandwidth estimate within an epoch.
 */
#include "extras/congestion-core/internal/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>

#include "../common/saturate.h"

namespace tunnelcore::congestion::bbr {

maxAckHeightTracker::maxAckHeightTracker(RoundTripCount windowLength)
    : maxAckHeightFilter(windowLength, compareExtraAcked) {}

// Events are ranked by extraAcked alone; the epoch bytes and duration stored with them play no
// part in which one the filter keeps.
int maxAckHeightTracker::compareExtraAcked(const extraAckedEvent& a, const extraAckedEvent& b) {
  return MaxFilter(a.extraAcked, b.extraAcked);
}

// Returns how far this epoch's acknowledged bytes exceed what the estimate explains since the
// epoch began. Example: at 8,000 bit/s (1,000 bytes/s), an epoch opened with 1,000 bytes, then
// 5,000 more 100 ms later: expected 100, epoch 6,000, excess 5,900.
quic::ByteCount maxAckHeightTracker::Update(Bandwidth bandwidthEstimate,
                                            RoundTripCount roundTripCount, quic::Time ackTime,
                                            quic::ByteCount bytesAcked) {
  // The very first call can only open an epoch, because there is no start time to measure against.
  if (aggregationEpochStartTime == quic::kNever) {
    aggregationEpochBytes = bytesAcked;
    aggregationEpochStartTime = ackTime;
    return 0;
  }
  const quic::Duration delta = ackTime - aggregationEpochStartTime;
  const quic::ByteCount expected = bytesFromBandwidthAndTimeDelta(bandwidthEstimate, delta);
  // No faster than the estimate: nothing aggregated, and this acknowledgement opens the next
  // epoch.
  if (aggregationEpochBytes <=
      TruncateSaturating<quic::ByteCount>(ackAggregationBandwidthThreshold *
                                          static_cast<double>(expected))) {
    // The test uses the bytes gathered before this acknowledgement, so a new epoch starts with
    // just this acknowledgement's bytes and reports no excess.
    aggregationEpochBytes = bytesAcked;
    aggregationEpochStartTime = ackTime;
    return 0;
  }
  aggregationEpochBytes = AddSaturating(aggregationEpochBytes, bytesAcked);
  // The subtraction is done in 128 bits, so a saturated epoch total minus a zero expectation stays
  // at the 64-bit maximum rather than overflowing.
  const quic::ByteCount extra = Saturate<quic::ByteCount>(Int128{aggregationEpochBytes} - expected);
  // Filter entries age by round-trip count, not time, so an old excess leaves once windowLength
  // rounds have passed.
  maxAckHeightFilter.Update(extraAckedEvent{extra, aggregationEpochBytes, delta, 0},
                            roundTripCount);
  return extra;
}

bandwidthSampler::bandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength)
    : connectionStateMap(kInitialStateCapacity),
      maxAckHeightTracker(maxAckHeightTrackerWindowLength) {}

void bandwidthSampler::OnPacketSent(quic::Time sentTime, quic::PacketNumber packetNumber,
                                    quic::ByteCount bytes, quic::ByteCount bytesInFlight,
                                    bool isRetransmittable) {
  lastSentPacket = packetNumber;
  // Non-retransmittable packets still advance lastSentPacket, but they get no state and no byte
  // count, so acknowledging them yields no sample.
  if (!isRetransmittable) return;
  totalBytesSent += bytes;
  // Sending into an empty network: the first samples are measured from here.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime = sentTime;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = sentTime;
  }
  // The snapshot's in-flight figure includes this packet's own bytes.
  connectionStateMap.Emplace(
      packetNumber,
      connectionStateOnSentPacket{sentTime, bytes, totalBytesSentAtLastAckedPacket,
                                  lastAckedPacketSentTime, lastAckedPacketAckTime,
                                  sendTimeState{true, isAppLimited, totalBytesSent, totalBytesAcked,
                                                totalBytesLost, bytesInFlight + bytes}});
}

bandwidthSample bandwidthSampler::onPacketAcknowledged(quic::Time ackTime,
                                                       quic::PacketNumber packetNumber) {
  bandwidthSample sample = newBandwidthSample();
  lastAckedPacket = packetNumber;
  const connectionStateOnSentPacket* sent = connectionStateMap.GetEntry(packetNumber);
  // For an unknown or already trimmed packet, nothing is counted and the reference stays put. The
  // returned sample carries an invalid stateAtSend, which callers skip.
  if (sent == nullptr) return sample;

  // The bytes count and the reference moves to this packet even when the checks below produce no
  // sample.
  totalBytesAcked += sent->size;
  totalBytesSentAtLastAckedPacket = sent->sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = sent->sentTime;
  lastAckedPacketAckTime = ackTime;
  // The app-limited phase ends only when the acknowledged packet is past the last packet sent at
  // the time OnAppLimited was called.
  if (isAppLimited &&
      (endOfAppLimitedPhase == quic::kInvalidPacketNumber || packetNumber > endOfAppLimitedPhase)) {
    isAppLimited = false;
  }
  if (sent->lastAckedPacketSentTime == quic::kNever) return sample;

  // The rate the packets between the reference point and this one were sent at, and the rate
  // their acknowledgements came back at; the path is no faster than the slower of the two.
  Bandwidth sendRate = kInfiniteBandwidth;
  // Equal send times leave sendRate infinite, so the ack rate alone bounds the sample.
  if (sent->sentTime > sent->lastAckedPacketSentTime) {
    sendRate = BandwidthFromDelta(
        sent->sendTimeState.totalBytesSent - sent->totalBytesSentAtLastAckedPacket,
        sent->sentTime - sent->lastAckedPacketSentTime);
  }
  // Example: ten 1,000-byte packets, one every 10 ms, all acknowledged at 100 ms. Packet 9's
  // reference is packet 0, so its send rate is 9,000 bytes in 90 ms and its ack rate is 10,000
  // bytes in 100 ms; both are 800 kbit/s.
  const quic::Time a0Time = sent->lastAckedPacketAckTime;
  const quic::ByteCount a0Bytes = sent->sendTimeState.totalBytesAcked;
  // An acknowledgement at or before the reference ack time has no interval to measure, so it gives
  // no sample.
  if (ackTime <= a0Time) return sample;
  const Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked - a0Bytes, ackTime - a0Time);

  sample.bandwidth = std::min(sendRate, ackRate);
  sample.rtt = ackTime - sent->sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = sent->sendTimeState;
  return sample;
}

sendTimeState bandwidthSampler::OnPacketLost(quic::PacketNumber packetNumber,
                                             quic::ByteCount bytesLost) {
  // Lost bytes count even for unknown packets; only the returned state depends on the packet being
  // tracked.
  totalBytesLost += bytesLost;
  const connectionStateOnSentPacket* sent = connectionStateMap.GetEntry(packetNumber);
  return sent != nullptr ? sent->sendTimeState : sendTimeState{};
}

congestionEventSample bandwidthSampler::OnCongestionEvent(
    quic::Time ackTime, std::span<const quic::AckedPacket> ackedPackets,
    std::span<const quic::LostPacket> lostPackets, Bandwidth maxBandwidth,
    Bandwidth estBandwidthUpperBound, RoundTripCount roundTripCount) {
  congestionEventSample event = newCongestionEventSample();

  sendTimeState lastLostPacketSendState;
  for (const quic::LostPacket& p : lostPackets) {
    const sendTimeState state = OnPacketLost(p.packet_number, p.bytes_lost);
    if (state.isValid) lastLostPacketSendState = state;
  }
  // With no acknowledgements, the event carries only the loss state, and ack aggregation is not
  // updated.
  if (ackedPackets.empty()) {
    event.lastPacketSendState = lastLostPacketSendState;
    return event;
  }

  sendTimeState lastAckedPacketSendState;
  for (const quic::AckedPacket& p : ackedPackets) {
    const bandwidthSample sample = onPacketAcknowledged(ackTime, p.packet_number);
    if (!sample.stateAtSend.isValid) continue;
    lastAckedPacketSendState = sample.stateAtSend;
    // event.sampleRtt only shrinks; a zero RTT is not treated as a measurement.
    if (sample.rtt.count() != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      // The app-limited flag is that of the sample with the highest bandwidth, not of the last
      // one.
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
  }

  if (!lastLostPacketSendState.isValid) {
    event.lastPacketSendState = lastAckedPacketSendState;
  } else if (!lastAckedPacketSendState.isValid) {
    event.lastPacketSendState = lastLostPacketSendState;
  } else {
    // On a tie of both states being valid, the last entries of the two lists decide which one is
    // the latest packet.
    event.lastPacketSendState = lostPackets.back().packet_number > ackedPackets.back().packet_number
                                    ? lastLostPacketSendState
                                    : lastAckedPacketSendState;
  }

  // This event's peak may raise the caller's estimate before the upper bound caps it.
  const Bandwidth estimate =
      std::min(estBandwidthUpperBound, std::max(maxBandwidth, event.sampleMaxBandwidth));
  event.extraAcked = onAckEventEnd(estimate, roundTripCount);
  return event;
}

quic::ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate,
                                                RoundTripCount roundTripCount) {
  // Only bytes acknowledged since the previous event count, so an event whose packets were all
  // unknown leaves the tracker untouched.
  const quic::ByteCount newlyAcked = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  // The epoch clock uses the ack time of the last tracked packet.
  return maxAckHeightTracker.Update(bandwidthEstimate, roundTripCount, lastAckedPacketAckTime,
                                    newlyAcked);
}

void bandwidthSampler::OnAppLimited() {
  isAppLimited = true;
  // Marks the phase as ending with the highest packet sent so far, whether retransmittable or not.
  endOfAppLimitedPhase = lastSentPacket;
}

void bandwidthSampler::RemoveObsoletePackets(quic::PacketNumber leastUnacked) {
  // Packets trimmed here give no sample if they are acknowledged later.
  connectionStateMap.RemoveUpTo(leastUnacked);
}

}  // namespace tunnelcore::congestion::bbr
