#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tunnelcore::routerule::observable {

// One subscription's queue of events; closed once, after which Next drains what is left.
template <typename T>
class Subscriber {
 public:
  void Emit(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    buffer_.push_back(std::move(item));
    cv_.notify_one();
  }

  // The next event; none once closed and drained.
  std::optional<T> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !buffer_.empty(); });
    if (buffer_.empty()) return std::nullopt;
    T item = std::move(buffer_.front());
    buffer_.pop_front();
    return item;
  }

  void Close() {
    std::call_once(once_, [&] {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> buffer_;
  bool closed_ = false;
  std::once_flag once_;
};

}  // namespace tunnelcore::routerule::observable
