/*
 * Cancellable contexts form a tree. Each child registers a callback on its parent's done signal
 * and ends with the parent's error. A single detached scheduler thread expires contexts whose
 * deadline has passed. EndWith stores only the first error under the lock and fires done_ after
 * releasing it. The background root ignores every attempt to end it.
 */
#include "base/context.h"

#include <condition_variable>
#include <queue>
#include <thread>
#include <vector>

namespace base {
namespace {

// Ends contexts whose deadline has passed. One thread for the process, started on first use;
// entries hold the context weakly, so a context that is gone costs only its queue slot.
class DeadlineScheduler {
 public:
  static DeadlineScheduler& Instance() {
    static DeadlineScheduler* scheduler = new DeadlineScheduler();  // lives until exit
    return *scheduler;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      // Only a new earliest entry needs to wake the thread, which may be sleeping until a later
      // deadline. Otherwise the current sleep already ends in time.
      bool earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(ctx)});
      if (!earliest) return;
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  // The thread is detached and the instance is never freed, so Run never has to stop.
  DeadlineScheduler() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // After any wait the loop re-reads the top, since an earlier entry may have been added in
      // the meantime.
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      while (!queue_.empty() && queue_.top().when <= Clock::now()) {
        due.push_back(queue_.top().ctx);
        queue_.pop();
      }
      // Expire and the callbacks it fires run without mu_ held.
      lock.unlock();
      for (auto& weak : due) {
        // A context that is already destroyed fails to lock and is skipped.
        if (auto ctx = weak.lock()) ctx->Expire();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::thread thread_;
};

}  // namespace

Error Context::CanceledError() { return Error("context canceled", Error::Kind::kCanceled); }
Error Context::DeadlineError() { return Error("context deadline exceeded", Error::Kind::kTimeout); }

ContextPtr Context::Background() {
  static ContextPtr background = [] {
    auto ctx = std::make_shared<Context>(Private{});
    ctx->cancellable_ = false;
    return ctx;
  }();
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  // The child copies the parent's deadline for reporting. Only the parent's own expiry, passed
  // through Attach, ends the child.
  ctx->deadline_ = parent->deadline_;
  ctx->Attach(parent);
  return ctx;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  // The far end of time is no deadline: nothing to schedule.
  if (deadline == Clock::time_point::max()) return WithCancel(parent);
  auto ctx = std::make_shared<Context>(Private{});
  // The effective deadline is the earlier of the two. A parent at 30 s and a request for 60 s
  // gives 30 s.
  ctx->deadline_ =
      parent->deadline_ && *parent->deadline_ < deadline ? *parent->deadline_ : deadline;
  ctx->Attach(parent);
  // The requested deadline is checked here. An earlier parent deadline ends the child through the
  // parent's callback instead.
  if (Clock::now() >= deadline) {
    ctx->Expire();
  } else if (!ctx->Ended()) {
    DeadlineScheduler::Instance().Add(deadline, ctx);
  }
  return ctx;
}

void Context::Attach(const ContextPtr& parent) {
  parent_ = parent;
  std::weak_ptr<Context> weak = shared_from_this();
  parent_callback_ = parent->done_.OnFire([weak, parent = parent.get()] {
    // The child is held weakly, so the parent's signal does not keep it alive. It takes the
    // parent's error, or a cancel if the parent has none.
    if (auto self = weak.lock()) self->EndWith(parent->Err().value_or(CanceledError()));
  });
}

Context::~Context() {
  // Id 0 means OnFire ran the callback at once and registered nothing.
  if (parent_ && parent_callback_ != 0) parent_->done_.Remove(parent_callback_);
}

void Context::Cancel() { EndWith(CanceledError()); }

void Context::EndWith(const Error& err) {
  if (!cancellable_) return;  // the background context never ends
  {
    std::lock_guard lock(mu_);
    // Only the first reason is kept, and done_ fires at most once.
    if (err_) return;
    err_ = err;
  }
  done_.Fire();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace base
