/*
 * Circulates a fixed set of pool buffers between a producer and a consumer. The producer Takes a
 * free buffer, fills it and Pushes it with its length; the consumer Pops filled buffers and Gives
 * them back. One mutex guards both lists. End lets Pop drain what is queued before returning
 * empty, while Stop wakes every waiter and makes Take and Pop return empty at once.
 */
#include "buffer_queue.h"

#include <algorithm>

#include "internal/buffer/pool.h"

namespace testnode {

BufferQueue::BufferQueue(std::size_t count, std::size_t buffer_size) {
  // At least one buffer is created, even for count 0, so Take can succeed.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    free_.push_back(tunnelcore::buffer::GlobalPoolManager().Get(buffer_size));
  }
}

BufferQueue::~BufferQueue() {
  for (auto& b : free_) tunnelcore::buffer::Put(std::move(b));
  for (auto& f : filled_) tunnelcore::buffer::Put(std::move(f.buffer));
}

BufferQueue::Buffer BufferQueue::Take() {
  std::unique_lock lock(mu_);
  free_cv_.wait(lock, [&] { return stopped_ || !free_.empty(); });
  if (stopped_) return {};
  Buffer b = std::move(free_.front());
  free_.pop_front();
  return b;
}

void BufferQueue::Push(Buffer buffer, std::size_t size) {
  {
    std::lock_guard lock(mu_);
    // After Stop, a pushed buffer goes back to the free list, so the destructor still returns it
    // to the pool.
    if (stopped_) {
      free_.push_back(std::move(buffer));
      return;
    }
    filled_.push_back({std::move(buffer), size});
  }
  filled_cv_.notify_one();
}

void BufferQueue::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  filled_cv_.notify_one();
}

std::optional<BufferQueue::Filled> BufferQueue::Pop() {
  std::unique_lock lock(mu_);
  filled_cv_.wait(lock, [&] { return stopped_ || ended_ || !filled_.empty(); });
  // After End, Pop keeps handing out queued buffers and returns nullopt only once filled_ is
  // empty.
  if (stopped_ || filled_.empty()) return std::nullopt;
  Filled f = std::move(filled_.front());
  filled_.pop_front();
  return f;
}

void BufferQueue::Give(Buffer buffer) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
  }
  free_cv_.notify_one();
}

void BufferQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  free_cv_.notify_all();
  filled_cv_.notify_all();
}

bool BufferQueue::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace testnode
