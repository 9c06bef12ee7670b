#include "sdk2/tunnel/pool/pool.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace tunnelcore::pool {
namespace {

constexpr auto kIdleRetire = std::chrono::seconds(30);
constexpr std::size_t kPoolCapacity = 500;

// Runs on every way out of a scope, the end of the thread inside a task (pthread_exit) included.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

thread_local WorkerPool::Current WorkerPool::current;

WorkerPool::WorkerPool(std::size_t capacity) : capacity_(capacity) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  task_ready_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mu_);
  slot_free_.wait(lock, [this] { return busy_ < capacity_ && backlog_.empty(); });
  ++busy_;
  Dispatch(lock, std::move(task));
}

void WorkerPool::Post(Task task) {
  std::unique_lock lock(mu_);
  if (busy_ >= capacity_ || !backlog_.empty()) {
    backlog_.push_back(std::move(task));
    return;
  }
  ++busy_;
  Dispatch(lock, std::move(task));
}

void WorkerPool::FreeSlot(std::unique_lock<std::mutex>& lock) {
  // A posted task waiting for a slot takes it over before any blocked Submit.
  if (!backlog_.empty()) {
    Task next = std::move(backlog_.front());
    backlog_.pop_front();
    Dispatch(lock, std::move(next));
    return;
  }
  --busy_;
  slot_free_.notify_all();
}

void WorkerPool::Dispatch(std::unique_lock<std::mutex>& lock, Task task) {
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
    lock.lock();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "worker pool: cannot start a worker: %s\n", e.what());
    lock.lock();
    --workers_;
    // A live worker takes the queued task once it is done; with none left, nobody would.
    while (workers_ == 0 && !queue_.empty()) {
      Task queued = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const OnExit settle([&] {
        queued = nullptr;
        lock.lock();
        --busy_;
        slot_free_.notify_all();
      });
      RunGuarded(queued);
    }
  }
}

// The forced unwind's handler binds no object; UndefinedBehaviorSanitizer would take that for a
// null reference.
__attribute__((no_sanitize("null"))) void WorkerPool::RunGuarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker pool: task failed: %s\n", e.what());
  } catch (abi::__forced_unwind&) {
    // The task ended its thread (pthread_exit, cancellation); swallowing that aborts the process.
    throw;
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
    bool returned = false;
    current = {this, false};
    const OnExit settle([&] {
      task = nullptr;
      const bool left = current.left;
      current = {};
      lock.lock();
      if (!left) FreeSlot(lock);
      // A task that ended its thread took this worker with it.
      if (!returned && --workers_ == 0) all_done_.notify_all();
    });
    RunGuarded(task);
    returned = true;
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

void WorkerPool::LeaveSlot() {
  if (current.pool == nullptr || current.left) return;
  current.left = true;
  std::unique_lock lock(current.pool->mu_);
  current.pool->FreeSlot(lock);
}

std::size_t WorkerPool::Waiting() const {
  std::lock_guard lock(mu_);
  return backlog_.size();
}

void LeaveWorkerSlot() { WorkerPool::LeaveSlot(); }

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
