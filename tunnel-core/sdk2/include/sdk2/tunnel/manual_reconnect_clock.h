#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk2/tunnel/reconnect_clock.h"

namespace tunnelcore::tunnel {

// A clock that moves only when told to, for tests of the reconnection spacing. Waiters notice a
// context that ends within a few milliseconds.
class ManualReconnectClock final : public ReconnectClock {
 public:
  explicit ManualReconnectClock(Clock::time_point start = Clock::now()) : now_(start) {}

  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(const ContextPtr& ctx, Clock::time_point until) const override {
    std::unique_lock lock(mu_);
    ++waiters_;
    changed_.notify_all();
    bool ended = false;
    for (;;) {
      if (now_ >= until) break;
      if (ctx->Ended()) {
        ended = true;
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --waiters_;
    changed_.notify_all();
    return ended;
  }

  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    changed_.notify_all();
  }

  // Waits until `count` callers are held in WaitUntil, or the timeout passes.
  bool WaitForWaiters(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return waiters_ >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Clock::time_point now_;
  mutable int waiters_ = 0;
};

}  // namespace tunnelcore::tunnel
