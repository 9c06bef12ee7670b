#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace base {

// A one-shot signal: fired at most once, waitable with or without a deadline, and able to run
// callbacks when it fires. Safe from any thread.
class Signal {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; returns false when it had fired already. Callbacks run on this thread,
  // outside the signal's lock.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // True when the signal fired before the deadline.
  bool WaitUntil(Clock::time_point deadline) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(DeadlineAfter(timeout));
  }

  // Runs the callback when the signal fires, at once on this thread when it has fired already
  // (then 0 is returned). Remove forgets a callback that has not run; it returns false when the
  // callback has run or is running.
  CallbackId OnFire(Callback callback);
  bool Remove(CallbackId id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, Callback> callbacks_;
};

}  // namespace base
