#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// The wake-up descriptor of a waiting thread (an eventfd): the thread polls it beside its socket,
// any other thread notifies it to make the waiter look at shared state again. Notify is safe from
// any thread at any time, and so is Drain from the waiting thread.
class Wakeup {
 public:
  enum class Mode {
    kLatch,    // Drain takes every notification at once
    kCounted,  // Drain takes one notification, so several waiters may each take theirs
  };

  explicit Wakeup(Mode mode = Mode::kLatch);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // False when the system gave no descriptor; Notify and Drain then do nothing.
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Notify(std::uint64_t count = 1) const;
  void Drain() const;

 private:
  int fd_;
};

// What one wait saw.
struct Readiness {
  short events = 0;    // what the watched descriptor reported (revents); 0 when nothing
  bool woken = false;  // the wake-up was notified (and its notification taken)
  int error = 0;       // errno of a failed poll; an interrupted poll is no error
  bool Ready() const { return events != 0; }
};

// One turn of a waiting loop: waits until `fd` reports one of `events`, the wake-up is notified or
// `timeout_ms` passes (-1: no limit). A notification is taken before returning, so the caller
// re-reads its state after this. With `fd` < 0 only the wake-up is watched; with no (or an
// invalid) wake-up only the descriptor.
Readiness WaitReady(int fd, short events, const Wakeup* wakeup, int timeout_ms);
// The same to the nanosecond, for a waiter whose next deadline may be less than a millisecond
// away (a negative timeout: no limit).
Readiness WaitReady(int fd, short events, const Wakeup* wakeup, std::chrono::nanoseconds timeout);

}  // namespace base
