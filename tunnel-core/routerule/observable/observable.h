/*
 * Observable<T> starts a thread in its constructor. The thread receives items from the channel and
 * emits each one, under mux_, to every registered subscriber. When the channel closes, the thread
 * marks the observable done, which refuses new subscriptions, and closes all subscribers. The
 * destructor closes the channel and joins the thread.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "channel.h"
#include "pkg/error.h"
#include "subscriber.h"

namespace tunnelcore::routerule::observable {

// Fans the items of one channel out to every subscriber. One task drains the channel from
// creation on; when the channel closes, every subscriber is closed.
template <typename T>
class Observable {
 public:
  using SubscriberPtr = std::shared_ptr<Subscriber<T>>;

  // task_ is declared last, so iterable_, listener_, mux_ and done_ already exist when the thread
  // starts using them.
  explicit Observable(std::shared_ptr<Channel<T>> iterable)
      : iterable_(std::move(iterable)), task_([this] { Process(); }) {}

  ~Observable() {
    iterable_->Close();
    task_.join();
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  Result<SubscriberPtr> Subscribe() {
    std::lock_guard lock(mux_);
    // Once the channel has closed, a new subscriber would never be fed or closed, so subscribing
    // fails instead.
    if (done_) return Fail("Observable is closed");
    auto sub = std::make_shared<Subscriber<T>>();
    // Keyed by the raw pointer so UnSubscribe can find the entry from any shared_ptr to the same
    // subscriber.
    listener_.emplace(sub.get(), sub);
    return sub;
  }

  void UnSubscribe(const SubscriberPtr& sub) {
    std::lock_guard lock(mux_);
    // Close runs only if the subscriber was still registered, so unsubscribing twice closes it
    // once.
    if (listener_.erase(sub.get()) > 0) sub->Close();
  }

 private:
  void Process() {
    while (auto item = iterable_->Receive()) {
      std::lock_guard lock(mux_);
      // Emitting under mux_ makes UnSubscribe wait until the item in flight has reached every
      // subscriber.
      for (auto& [key, sub] : listener_) sub->Emit(*item);
    }
    std::lock_guard lock(mux_);
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
  }

  std::shared_ptr<Channel<T>> iterable_;
  std::map<const Subscriber<T>*, SubscriberPtr> listener_;
  std::mutex mux_;
  bool done_ = false;
  std::thread task_;
};

}  // namespace tunnelcore::routerule::observable
