#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk2/proxy/tunnel_limiter.h"

namespace tunnelcore::proxy::testing {

// A limiter clock that moves only when told to. A waiter looks at the time again within a few
// milliseconds of a move; the test sees who waits and until when.
class ManualLimiterClock final : public LimiterClock {
 public:
  explicit ManualLimiterClock(Clock::time_point start = Clock::now()) : now_(start) {}

  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable& freed, std::unique_lock<std::mutex>& lock,
                 Clock::time_point until) const override {
    {
      std::lock_guard own(mu_);
      ++waiters_;
      last_until_ = until;
      changed_.notify_all();
    }
    freed.wait_for(lock, std::chrono::milliseconds(5));
    std::lock_guard own(mu_);
    --waiters_;
    changed_.notify_all();
  }

  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // Waits until `count` callers are held in WaitUntil, or the timeout passes.
  bool WaitForWaiters(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return waiters_ >= count; });
  }
  // The time the latest waiter waits for.
  Clock::time_point LastUntil() const {
    std::lock_guard lock(mu_);
    return last_until_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Clock::time_point now_;
  mutable int waiters_ = 0;
  mutable Clock::time_point last_until_{};
};

}  // namespace tunnelcore::proxy::testing
