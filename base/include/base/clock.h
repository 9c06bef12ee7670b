#pragma once

#include <chrono>

namespace base {

using Clock = std::chrono::steady_clock;

// Now plus the timeout, saturating at Clock::time_point::max() instead of overflowing, so that
// a duration's max() reads as "no limit".
template <typename Rep, typename Period>
Clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  using Given = std::chrono::duration<Rep, Period>;
  const auto now = Clock::now();
  if (timeout <= Given::zero()) return now;
  if (timeout >= std::chrono::duration_cast<Given>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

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

}  // namespace base
