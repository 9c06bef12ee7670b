#pragma once

#include <algorithm>

#include "quic/congestion_controller.h"

namespace quic {

// Round-trip estimates of RFC 9002 section 5; all zero until the first sample.
class RttStats final : public RttStatsSource {
 public:
  static constexpr Duration kInitialRtt = std::chrono::milliseconds(333);
  static constexpr Duration kGranularity = std::chrono::milliseconds(1);

  Duration SmoothedRTT() const override { return smoothed_; }
  Duration MinRTT() const override { return min_; }
  Duration LatestRTT() const { return latest_; }
  Duration RttVar() const { return rttvar_; }
  bool HasSample() const { return has_sample_; }

  // ack_delay is the peer's reported delay; it is capped at max_ack_delay once the handshake is
  // confirmed and never lowers a sample below the minimum.
  void Update(Duration latest, Duration ack_delay, bool handshake_confirmed,
              Duration max_ack_delay) {
    latest_ = latest;
    if (!has_sample_) {
      has_sample_ = true;
      min_ = latest;
      smoothed_ = latest;
      rttvar_ = latest / 2;
      return;
    }
    min_ = std::min(min_, latest);
    if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
    Duration adjusted = latest;
    if (latest >= min_ + ack_delay) adjusted = latest - ack_delay;
    Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

  // After persistent congestion the old minimum may no longer hold (RFC 9002 section 5.2).
  void ResetMinToLatest() { min_ = latest_; }

  // The probe timeout's base: smoothed + max(4 * rttvar, granularity), from the initial RTT
  // until measured.
  Duration PtoBase() const {
    if (!has_sample_) return kInitialRtt + std::max<Duration>(2 * kInitialRtt, kGranularity);
    return smoothed_ + std::max<Duration>(4 * rttvar_, kGranularity);
  }
  // The time threshold of loss detection: 9/8 of the larger of latest and smoothed.
  Duration LossDelay() const {
    Duration base = has_sample_ ? std::max(latest_, smoothed_) : kInitialRtt;
    return std::max<Duration>(base * 9 / 8, kGranularity);
  }

 private:
  bool has_sample_ = false;
  Duration latest_{0};
  Duration smoothed_{0};
  Duration min_{0};
  Duration rttvar_{0};
};

}  // namespace quic
