#pragma once

#include <chrono>

#include "pkg/signal.h"

namespace tunnelcore {

// A deadline kept in an atomic as clock ticks; this value means none.
inline constexpr Clock::rep kNoDeadline = Clock::time_point::max().time_since_epoch().count();

// Milliseconds for poll() until the deadline: -1 for none, 0 once passed, rounded up so a waiter
// never wakes early.
inline int PollTimeout(Clock::rep deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace tunnelcore
