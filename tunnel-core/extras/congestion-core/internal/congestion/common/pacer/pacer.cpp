#include "extras/congestion-core/internal/congestion/common/pacer/pacer.h"

#include <algorithm>

#include "../saturate.h"

namespace tunnelcore::congestion {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kBurstNanos = 4'000'000;
// What an overflowing budget counts as: far above any burst, far from wrapping.
constexpr std::int64_t kOverflowBudget = (std::int64_t{1} << 62) - 1;

}  // namespace

Pacer::Pacer(BandwidthFn getBandwidth)
    : budgetAtLastSent(kMaxBurstPackets * kInitialMaxDatagramSize),
      maxDatagramSize(kInitialMaxDatagramSize),
      lastSentTime(quic::kNever),
      getBandwidth(std::move(getBandwidth)) {}

// Both controllers keep their rate above zero; the floor only keeps a faulty rate function from
// dividing by zero or running the bucket backwards.
std::int64_t Pacer::rate() const { return std::max<std::int64_t>(getBandwidth(), 1); }

quic::ByteCount Pacer::maxBurstSize() const {
  const auto burst = Saturate<std::int64_t>(Int128{rate()} * kBurstNanos / kNanosPerSecond);
  return std::max(burst, kMaxBurstPackets * maxDatagramSize);
}

quic::ByteCount Pacer::Budget(quic::Time now) const {
  if (lastSentTime == quic::kNever) return maxBurstSize();
  // A clock reading before the last send adds nothing rather than draining the bucket.
  const std::int64_t elapsed = std::max<std::int64_t>((now - lastSentTime).count(), 0);
  const Int128 sum = Int128{budgetAtLastSent} + Int128{rate()} * elapsed / kNanosPerSecond;
  const std::int64_t budget = sum > std::numeric_limits<std::int64_t>::max()
                                  ? kOverflowBudget
                                  : static_cast<std::int64_t>(sum);
  return std::min(budget, maxBurstSize());
}

void Pacer::SentPacket(quic::Time sendTime, quic::ByteCount size) {
  const quic::ByteCount budget = Budget(sendTime);
  budgetAtLastSent = size > budget ? 0 : budget - size;
  lastSentTime = sendTime;
}

quic::Time Pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return quic::kNever;
  const auto missing = static_cast<Uint128>(maxDatagramSize - budgetAtLastSent);
  const auto r = static_cast<Uint128>(rate());
  const Uint128 wait = (missing * kNanosPerSecond + r - 1) / r;
  const auto delay = std::max<std::int64_t>(SaturateUnsigned<std::int64_t>(wait),
                                            quic::Duration(kMinPacingDelay).count());
  // Saturate at the clock's end rather than wrap into the past.
  const std::int64_t at = AddSaturating(lastSentTime.time_since_epoch().count(), delay);
  return quic::Time(quic::Duration(at));
}

}  // namespace tunnelcore::congestion
