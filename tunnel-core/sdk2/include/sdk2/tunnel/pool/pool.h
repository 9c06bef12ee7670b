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
  // Never waits: with every worker busy the task waits in a backlog of its own and takes the
  // next slot that frees, before any blocked Submit. For a caller that must go on at once (an
  // accept loop), whose tasks are bounded elsewhere.
  void Post(Task task);
  // Workers busy right now.
  std::size_t Running() const;
  // Posted tasks waiting for a slot.
  std::size_t Waiting() const;
  std::size_t Capacity() const { return capacity_; }

  // Called from inside a task that will run for long (a relay): the task gives its slot back
  // and no longer counts against the capacity; it runs on to its end. No effect outside a task
  // or when called again.
  static void LeaveSlot();

 private:
  struct Current {
    WorkerPool* pool = nullptr;
    bool left = false;
  };
  // The pool and slot of the task this thread runs.
  static thread_local Current current;

  void WorkerLoop();
  // Queues a task that holds a slot and makes sure a worker will take it; `lock` is held on
  // entry and on return.
  void Dispatch(std::unique_lock<std::mutex>& lock, Task task);
  // A slot came free: a backlogged task takes it, or a blocked Submit may.
  void FreeSlot(std::unique_lock<std::mutex>& lock);
  // Runs a task; a failure is written to standard error and goes no further.
  static void RunGuarded(Task& task);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable slot_free_;
  std::condition_variable task_ready_;
  std::condition_variable all_done_;
  std::deque<Task> queue_;    // tasks holding a slot, waiting for a worker
  std::deque<Task> backlog_;  // posted tasks waiting for a slot
  std::size_t busy_ = 0;      // tasks submitted and not yet finished
  std::size_t idle_ = 0;      // workers waiting for a task
  std::size_t workers_ = 0;   // worker threads alive
  bool stopping_ = false;
};

// WorkerPool::LeaveSlot for the task this thread runs.
void LeaveWorkerSlot();

// The core's shared pool of 500 workers, made by Init (or on first use).
void Init();
WorkerPool& Pool();

// The second half of a relayed connection runs here, outside the bounded pool, so that a burst
// of connections whose first halves hold every worker of Pool() cannot starve their own second
// halves.
WorkerPool& RelayHalves();

}  // namespace tunnelcore::pool
