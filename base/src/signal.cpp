#include "base/signal.h"

#include <vector>

namespace base {

bool Signal::Fire() {
  std::map<CallbackId, Callback> to_run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    to_run.swap(callbacks_);
    // Notified under the lock: a waiter that wakes may destroy the signal at once, so nothing of
    // it may be touched after the lock is released.
    cv_.notify_all();
  }
  for (auto& [id, callback] : to_run) callback();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

Signal::CallbackId Signal::OnFire(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

bool Signal::Remove(CallbackId id) {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

}  // namespace base
