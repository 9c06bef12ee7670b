#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tunnelcore::routerule::observable {

// An unbuffered queue: Send returns only once a receiver has taken the item, so senders take
// turns and each item has been handed over when Send returns.
template <typename T>
class Channel {
 public:
  // False when the channel was closed before the item was taken.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(item);
    std::uint64_t mine = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    return taken_ >= mine;
  }

  // None once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace tunnelcore::routerule::observable
