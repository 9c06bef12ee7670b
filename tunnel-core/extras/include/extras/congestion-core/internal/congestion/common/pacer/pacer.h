#pragma once

#include <cstdint>
#include <functional>

#include "quic/congestion_controller.h"

namespace tunnelcore::congestion {

// A token bucket that spreads a controller's packets at the controller's current rate. The
// bucket holds at most 4 ms of the rate, and never less than ten datagrams.
class Pacer {
 public:
  // The owning controller's current pacing rate in bytes per second.
  using BandwidthFn = std::function<std::int64_t()>;

  static constexpr quic::ByteCount kInitialMaxDatagramSize = 1280;
  static constexpr quic::ByteCount kMaxBurstPackets = 10;
  static constexpr quic::Duration kMinPacingDelay = std::chrono::milliseconds(1);

  explicit Pacer(BandwidthFn getBandwidth);

  // The bytes that may be sent at `now`.
  quic::ByteCount Budget(quic::Time now) const;
  void SentPacket(quic::Time sendTime, quic::ByteCount size);
  // When the next full datagram fits the budget; quic::kNever means now.
  quic::Time TimeUntilSend() const;
  void SetMaxDatagramSize(quic::ByteCount size) { maxDatagramSize = size; }

  quic::ByteCount BudgetAtLastSent() const { return budgetAtLastSent; }
  quic::ByteCount MaxDatagramSize() const { return maxDatagramSize; }
  quic::Time LastSentTime() const { return lastSentTime; }

 private:
  quic::ByteCount maxBurstSize() const;
  std::int64_t rate() const;

  quic::ByteCount budgetAtLastSent;
  quic::ByteCount maxDatagramSize;
  quic::Time lastSentTime;
  BandwidthFn getBandwidth;
};

inline Pacer NewPacer(Pacer::BandwidthFn getBandwidth) { return Pacer(std::move(getBandwidth)); }

}  // namespace tunnelcore::congestion
