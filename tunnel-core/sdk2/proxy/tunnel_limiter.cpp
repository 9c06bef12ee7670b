/*
 * Implements a counting limit on tunnel slots. Acquire takes a free slot, or waits on an injected
 * clock until one is released or the timeout passes. Release returns a slot and wakes one waiter.
 * The attempt, refusal and in-use counters are updated as slots are taken, refused and freed. By
 * default there is one shared limiter of 64 slots that runs on the steady clock.
 */
#include "sdk2/proxy/tunnel_limiter.h"

#include <memory>

namespace tunnelcore::proxy {
namespace {

class SteadyClock final : public LimiterClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  void WaitUntil(std::condition_variable& freed, std::unique_lock<std::mutex>& lock,
                 Clock::time_point until) const override {
    freed.wait_until(lock, until);
  }
};

}  // namespace

std::shared_ptr<const LimiterClock> SteadyLimiterClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

Status TunnelLimiter::Acquire(Clock::duration timeout) {
  attempts_.fetch_add(1);
  std::unique_lock lock(mu_);
  const Clock::time_point until = clock_->Now() + timeout;
  // The check is repeated after every wake, because the wait can end with the slot already taken
  // by another waiter or at the deadline.
  while (taken_ >= limit_) {
    // A timeout of zero or less fails at once when all slots are taken.
    if (clock_->Now() >= until) {
      refusals_.fetch_add(1);
      return Fail("connection limit exceeded");
    }
    // The wait releases the mutex while it sleeps, so Release can take it and free a slot.
    clock_->WaitUntil(freed_, lock, until);
  }
  ++taken_;
  in_use_.fetch_add(1);
  return Ok();
}

void TunnelLimiter::Release() {
  {
    std::lock_guard lock(mu_);
    if (taken_ == 0) return;  // a release without a slot must not make room beyond the limit
    --taken_;
  }
  in_use_.fetch_sub(1);
  // The notification comes after the mutex is released, so the woken waiter can take the lock
  // straight away.
  freed_.notify_one();
}

std::shared_ptr<TunnelLimiter> NewTunnelLimiter(std::int64_t limit,
                                                std::shared_ptr<const LimiterClock> clock) {
  return std::make_shared<TunnelLimiter>(limit, std::move(clock));
}

std::shared_ptr<TunnelLimiter> SharedTunnelLimiter() {
  static const std::shared_ptr<TunnelLimiter> limiter = NewTunnelLimiter(64);
  return limiter;
}

TunnelLimiter& tunnelLimiter() { return *SharedTunnelLimiter(); }

}  // namespace tunnelcore::proxy
