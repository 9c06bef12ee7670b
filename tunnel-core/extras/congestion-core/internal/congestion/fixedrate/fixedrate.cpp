/*
 * Sends at a configured rate, raised by the inverse of the recent ACK rate. Each congestion event
 * adds its ack and loss counts to one of five slots, one per Unix second. updateAckRate then sums
 * the recent slots into ackRate, and both PacingRate and GetCongestionWindow divide by it. The
 * pacer pulls PacingRate through a callback, so a new ackRate applies on its next read without
 * being pushed to it. Unix seconds are the steady-clock quic::Time plus an offset that is either
 * given in the options or measured once.
 */
#include "extras/congestion-core/internal/congestion/fixedrate/fixedrate.h"

#include <algorithm>

#include "../common/saturate.h"

namespace tunnelcore::congestion::fixedrate {

namespace {

// The wall-clock reading minus the steady-clock reading; adding it to a steady-clock time gives
// nanoseconds since the Unix epoch.
std::chrono::nanoseconds MeasureUnixOffset() {
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return wall - steady;
}

}  // namespace

FixedRateSender::FixedRateSender(std::int64_t bps, FixedRateOptions options)
    : bps(bps),
      pacer([this] { return PacingRate(); }),
      debug("FixedRateSender", kDebugSwitch, std::move(options.debug)),
      unixOffset(options.unix_offset ? *options.unix_offset : MeasureUnixOffset()) {}

std::unique_ptr<FixedRateSender> NewFixedRateSender(std::int64_t bps, FixedRateOptions options) {
  return std::make_unique<FixedRateSender>(bps, std::move(options));
}

std::int64_t FixedRateSender::PacingRate() const {
  // Dividing by ackRate raises the rate as losses grow: 1,250,000 at 0.9 gives 1,388,888 after
  // truncation.
  return TruncateSaturating<std::int64_t>(static_cast<double>(bps) / ackRate);
}

quic::ByteCount FixedRateSender::GetCongestionWindow() {
  const quic::Duration rtt = rttStats != nullptr ? rttStats->SmoothedRTT() : quic::Duration(0);
  // With no RTT provider, or a smoothed RTT that is zero or negative, the fixed initial window is
  // used.
  if (rtt.count() <= 0) return kWindowBeforeRtt;
  const std::int64_t ns = rtt.count();
  // Whole and fractional seconds are converted separately, so the sub-second part keeps its
  // precision even when the nanosecond count is too large for a double to hold exactly.
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const auto window =
      TruncateSaturating<std::int64_t>(static_cast<double>(bps) * seconds * 2 / ackRate);
  // The window is two RTTs' worth of the raised rate and never less than one datagram: 1,250,000
  // at 100 ms gives 250,000, and at 1 µs the 2.5 bytes become 1,280.
  return std::max(window, maxDatagramSize);
}

bool FixedRateSender::CanSend(quic::ByteCount bytes_in_flight) {
  return GetCongestionWindow() >= bytes_in_flight;
}

bool FixedRateSender::HasPacingBudget(quic::Time now) {
  return pacer.Budget(now) >= maxDatagramSize;
}

quic::Time FixedRateSender::TimeUntilSend(quic::ByteCount) { return pacer.TimeUntilSend(); }

void FixedRateSender::OnPacketSent(quic::Time sent_time, quic::ByteCount, quic::PacketNumber,
                                   quic::ByteCount bytes, bool) {
  pacer.SentPacket(sent_time, bytes);
}

std::int64_t FixedRateSender::unixSeconds(quic::Time t) const {
  const std::int64_t ns = AddSaturating(t.time_since_epoch().count(), unixOffset.count());
  // Floor, so a second's slot never depends on which side of the epoch it lies.
  std::int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

void FixedRateSender::OnCongestionEventEx(quic::ByteCount, quic::Time event_time,
                                          std::span<const quic::AckedPacket> acked_packets,
                                          std::span<const quic::LostPacket> lost_packets) {
  const std::int64_t t = unixSeconds(event_time);
  // The double modulo keeps the index in 0..4 for negative seconds: -3 maps to 2.
  const auto index = static_cast<std::size_t>(((t % 5) + 5) % 5);
  pktInfo& slot = pktInfoSlots[index];
  // A slot that holds an older second, five or more seconds back, is replaced rather than added
  // to.
  if (slot.Timestamp == t) {
    slot.AckCount += acked_packets.size();
    slot.LossCount += lost_packets.size();
  } else {
    slot = pktInfo{t, acked_packets.size(), lost_packets.size()};
  }
  updateAckRate(t);
}

std::int64_t FixedRateSender::smoothedRttMillis() const {
  if (rttStats == nullptr) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(rttStats->SmoothedRTT()).count();
}

bool FixedRateSender::canPrintAckRate(std::int64_t t) const {
  return debug.Enabled() && t - lastAckPrintTimestamp >= 2;
}

void FixedRateSender::updateAckRate(std::int64_t t) {
  std::uint64_t acks = 0;
  std::uint64_t losses = 0;
  for (const pktInfo& slot : pktInfoSlots) {
    // This runs right after slot t%5 was set to second t. Second t-5 shares that index, so it is
    // never present, and the sum covers seconds t-4 through t (or later).
    if (slot.Timestamp >= t - 5) {
      acks += slot.AckCount;
      losses += slot.LossCount;
    }
  }
  const std::uint64_t total = acks + losses;
  const bool print = canPrintAckRate(t);
  // The print time advances on every branch that prints, so lines come at most once every two Unix
  // seconds.
  if (print) lastAckPrintTimestamp = t;
  // With too few samples (fewer than 50 in the tests), ackRate is reset to 1, which drops any
  // raise.
  if (total < kMinAckRateSamples) {
    ackRate = 1;
    if (print) {
      debug.Printf("Not enough samples (total={}, ack={}, loss={}, rtt={})", total, acks, losses,
                   smoothedRttMillis());
    }
    return;
  }
  const double rate = static_cast<double>(acks) / static_cast<double>(total);
  if (rate < kMinAckRate) {
    ackRate = kMinAckRate;
    if (print) {
      debug.Printf(
          "ACK rate too low: {:.2f}, clamped to {:.2f} (total={}, ack={}, loss={}, rtt={})", rate,
          kMinAckRate, total, acks, losses, smoothedRttMillis());
    }
    return;
  }
  ackRate = rate;
  if (print) {
    debug.Printf("ACK rate: {:.2f} (total={}, ack={}, loss={}, rtt={})", rate, total, acks, losses,
                 smoothedRttMillis());
  }
}

void FixedRateSender::SetMaxDatagramSize(quic::ByteCount size) {
  maxDatagramSize = size;
  pacer.SetMaxDatagramSize(size);
  debug.Printf("SetMaxDatagramSize: {}", size);
}

}  // namespace tunnelcore::congestion::fixedrate
