#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tunnelcore::pool {

// A bounded worker pool: at most `capacity` tasks run at once; Submit blocks while all workers
// are busy. A task that throws ends only itself: the failure is written to standard error and
// the worker goes on. Idle workers retire after a while and are made again when needed.
class WorkerPool {
 public:
  using Task = std::function<void()>;
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  explicit WorkerPool(std::size_t capacity);
  // Waits for running tasks, then ends the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Workers busy right now.
  std::size_t Running() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  void WorkerLoop();
  // Runs a task; a failure is written to standard error and goes no further.
  static void RunGuarded(Task& task);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable slot_free_;
  std::condition_variable task_ready_;
  std::condition_variable all_done_;
  std::deque<Task> queue_;
  std::size_t busy_ = 0;     // tasks submitted and not yet finished
  std::size_t idle_ = 0;     // workers waiting for a task
  std::size_t workers_ = 0;  // worker threads alive
  bool stopping_ = false;
};

// The core's shared pool of 500 workers, made by Init (or on first use).
void Init();
WorkerPool& Pool();

// The second half of a relayed connection runs here, outside the bounded pool, so that a burst
// of connections whose first halves hold every worker of Pool() cannot starve their own second
// halves.
WorkerPool& RelayHalves();

}  // namespace tunnelcore::pool
