#include "pool.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

namespace tunnelcore::pool {
namespace {

constexpr auto kIdleRetire = std::chrono::seconds(30);
constexpr std::size_t kPoolCapacity = 500;

}  // namespace

WorkerPool::WorkerPool(std::size_t capacity) : capacity_(capacity) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  task_ready_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  slot_free_.wait(lock, [this] { return busy_ < capacity_; });
  ++busy_;
  queue_.push_back(std::move(task));
  // Every queued task needs a waiting worker of its own; make one when there are too few.
  if (idle_ >= queue_.size()) {
    task_ready_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { WorkerLoop(); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "worker pool: cannot start a worker: %s\n", e.what());
    lock.lock();
    --workers_;
    // A live worker takes the queued task once it is done; with none left, nobody would.
    while (workers_ == 0 && !queue_.empty()) {
      Task queued = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(queued);
      queued = nullptr;
      lock.lock();
      --busy_;
      slot_free_.notify_one();
    }
  }
}

void WorkerPool::RunGuarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker pool: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "worker pool: task failed with an unknown error\n");
  }
}

std::size_t WorkerPool::Running() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      task_ready_.wait_for(lock, kIdleRetire, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) break;  // retired after idling, or the pool is ending
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(task);
    task = nullptr;
    lock.lock();
    --busy_;
    slot_free_.notify_one();
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

void Init() { Pool(); }

WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool(kPoolCapacity);  // never closed
  return *pool;
}

WorkerPool& RelayHalves() {
  static WorkerPool* pool = new WorkerPool(WorkerPool::kUnbounded);
  return *pool;
}

}  // namespace tunnelcore::pool
