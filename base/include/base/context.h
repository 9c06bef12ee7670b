#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/signal.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A cancellable lifetime with an optional deadline and a parent: it ends when it is cancelled,
// when its deadline passes or when its parent ends, whichever comes first. Ending is one-way;
// Err() then tells why ("context canceled" or "context deadline exceeded").
class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context, which never ends.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  template <typename Rep, typename Period>
  static ContextPtr WithTimeout(const ContextPtr& parent,
                                std::chrono::duration<Rep, Period> timeout) {
    return WithDeadline(parent, DeadlineAfter(timeout));
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context and every context derived from it; the background context ignores it.
  void Cancel();
  const Signal& Done() const { return done_; }
  bool Ended() const { return done_.Fired(); }
  // Empty while the context lives.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits until the context ends or the deadline passes; true when the context ended.
  bool WaitUntil(Clock::time_point deadline) const { return done_.WaitUntil(deadline); }

  static Error CanceledError();
  static Error DeadlineError();

  // Called by the deadline scheduler.
  void Expire() { EndWith(DeadlineError()); }

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void EndWith(const Error& err);
  void Attach(const ContextPtr& parent);

  ContextPtr parent_;
  Signal::CallbackId parent_callback_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool cancellable_ = true;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  Signal done_;
};

}  // namespace base
