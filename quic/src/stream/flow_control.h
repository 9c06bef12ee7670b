#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "quic/congestion_controller.h"

namespace quic {

// Our receive limit for a stream or the connection. The limit moves forward as the application
// reads; the window starts at the initial size and doubles, up to the maximum, whenever the
// application took half of it within two round trips (the window, not the reader, was the
// bottleneck).
class RecvFlowControl {
 public:
  RecvFlowControl(std::uint64_t initial_window, std::uint64_t max_window)
      : window_(initial_window),
        max_window_(std::max(initial_window, max_window)),
        limit_(initial_window) {}

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t Window() const { return window_; }
  // Called as the consumed total grows; returns the new limit to advertise when one is due.
  std::optional<std::uint64_t> OnConsumed(std::uint64_t consumed, Time now, Duration rtt) {
    if (limit_ - std::min(limit_, consumed) > window_ / 2) return std::nullopt;
    if (last_update_ != kNever && rtt > Duration::zero() && now - last_update_ < 2 * rtt) {
      window_ = std::min(window_ * 2, max_window_);
    }
    last_update_ = now;
    limit_ = consumed + window_;
    return limit_;
  }
  // The connection's window keeps ahead of any stream's.
  void EnsureWindowAtLeast(std::uint64_t window) {
    window_ = std::max(window_, std::min(window, max_window_));
  }

 private:
  std::uint64_t window_;
  std::uint64_t max_window_;
  std::uint64_t limit_;
  Time last_update_ = kNever;
};

// The peer's limit on what we send; a BLOCKED frame is due once per limit we run into.
class SendFlowControl {
 public:
  explicit SendFlowControl(std::uint64_t limit = 0) : limit_(limit) {}
  std::uint64_t Limit() const { return limit_; }
  // Limits only ever grow; a smaller one is stale and ignored. Returns whether it grew.
  bool Raise(std::uint64_t limit) {
    if (limit <= limit_) return false;
    limit_ = limit;
    return true;
  }
  // True once for each limit that sending runs into.
  bool ShouldSendBlocked(std::uint64_t sent) {
    if (sent < limit_ || blocked_reported_at_ == limit_) return false;
    blocked_reported_at_ = limit_;
    return true;
  }

 private:
  std::uint64_t limit_;
  std::optional<std::uint64_t> blocked_reported_at_;
};

}  // namespace quic
