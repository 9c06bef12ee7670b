#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/error.h"
#include "pkg/signal.h"

namespace tunnelcore::proxy {

// The time source of the wait for a free slot. Production uses the steady clock; tests drive a
// manual one, so the wait's limit is reached without waiting for it.
class LimiterClock {
 public:
  virtual ~LimiterClock() = default;
  virtual Clock::time_point Now() const = 0;
  // Waits on `freed` with `lock` held, as condition_variable::wait_until does, until notified or
  // until Now() has reached `until`; may return early, the caller checks again.
  virtual void WaitUntil(std::condition_variable& freed, std::unique_lock<std::mutex>& lock,
                         Clock::time_point until) const = 0;
};

std::shared_ptr<const LimiterClock> SteadyLimiterClock();

// Bounds the tunnelled SOCKS5 relays that run at once. The counters are kept for inspection.
class TunnelLimiter {
 public:
  explicit TunnelLimiter(std::int64_t limit,
                         std::shared_ptr<const LimiterClock> clock = SteadyLimiterClock())
      : limit_(limit), clock_(std::move(clock)) {}
  TunnelLimiter(const TunnelLimiter&) = delete;
  TunnelLimiter& operator=(const TunnelLimiter&) = delete;

  // Takes a slot, waiting at most `timeout`; "connection limit exceeded" when none came free.
  Status Acquire(Clock::duration timeout);
  void Release();

  std::int64_t Limit() const { return limit_; }
  std::int64_t InUse() const { return in_use_.load(); }
  std::int64_t Attempts() const { return attempts_.load(); }
  std::int64_t Refusals() const { return refusals_.load(); }

 private:
  const std::int64_t limit_;
  const std::shared_ptr<const LimiterClock> clock_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::int64_t taken_ = 0;  // filled places, under mu_
  std::atomic<std::int64_t> in_use_{0};
  std::atomic<std::int64_t> attempts_{0};
  std::atomic<std::int64_t> refusals_{0};
};

std::shared_ptr<TunnelLimiter> NewTunnelLimiter(
    std::int64_t limit, std::shared_ptr<const LimiterClock> clock = SteadyLimiterClock());

// The process-wide limiter of 64 slots.
TunnelLimiter& tunnelLimiter();
std::shared_ptr<TunnelLimiter> SharedTunnelLimiter();

}  // namespace tunnelcore::proxy
