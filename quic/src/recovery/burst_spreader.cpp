/*
 * Keeps a token bucket for sending. Update sets the refill rate and the cap of one burst. Budget
 * derives the allowance at a given time from the balance saved at the last send. OnSent spends
 * from it and restarts the clock, and OnLoss arms the limit until a deadline. Allows enforces the
 * budget only while the limit is armed and the rate is nonzero.
 */
#include "recovery/burst_spreader.h"

#include <algorithm>
#include <cmath>

namespace quic {

void BurstSpreader::Update(ByteCount window, Duration smoothed_rtt, ByteCount datagram_size) {
  burst_ = kBurstPackets * datagram_size;
  bytes_per_ns_ =
      smoothed_rtt.count() > 0 && window > 0
          ? 1.25 * static_cast<double>(window) / static_cast<double>(smoothed_rtt.count())
          : 0;
}

ByteCount BurstSpreader::Budget(Time now) const {
  // No send has been recorded since the clock was cleared, so a whole burst is available.
  if (last_sent_ == Time{}) return burst_;
  // A time before the last send counts as no elapsed time. At 0.1 bytes per ns, 10 us adds 1000
  // bytes, capped at burst_.
  const double elapsed = static_cast<double>(std::max<std::int64_t>((now - last_sent_).count(), 0));
  const double budget = static_cast<double>(budget_) + bytes_per_ns_ * elapsed;
  return budget >= static_cast<double>(burst_) ? burst_ : static_cast<ByteCount>(budget);
}

void BurstSpreader::OnLoss(Time sent_time) {
  // Spreading starts with a whole burst: what goes first, the lost data again, is not held.
  if (engaged_until_ <= sent_time) last_sent_ = Time{};
  engaged_until_ = std::max(engaged_until_, sent_time + kEngagedAfterLoss);
}

bool BurstSpreader::Allows(Time now, ByteCount size) const {
  return bytes_per_ns_ <= 0 || now >= engaged_until_ || Budget(now) >= size;
}

Time BurstSpreader::NextSend(ByteCount size) const {
  // Waits from last_sent_ for the shortfall at the current rate, rounded up to whole nanoseconds.
  // For example, 1000 bytes missing at 0.1/ns gives 10 us.
  if (bytes_per_ns_ <= 0 || budget_ >= size) return last_sent_;
  const double wait = std::ceil(static_cast<double>(size - budget_) / bytes_per_ns_);
  return last_sent_ + Duration(static_cast<std::int64_t>(wait));
}

void BurstSpreader::OnSent(Time now, ByteCount bytes) {
  // The balance is clamped at 0 when a send exceeds the budget, as it may when the limit was not
  // engaged.
  budget_ = std::max<ByteCount>(Budget(now) - bytes, 0);
  last_sent_ = now;
}

}  // namespace quic
