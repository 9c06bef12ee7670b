#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/signal.h"

namespace tunnelcore::sdk2 {

// The last speeds, bytes per second; written whole by the ticker, read without a lock.
extern std::atomic<std::int64_t> uploadSpeed;
extern std::atomic<std::int64_t> downloadSpeed;

// Turns the tunnel byte counters into speeds every 2 s. At most one ticker task runs: starting
// fires the previous task's stop signal first.
class SpeedTicker {
 public:
  // Waits until the stop signal fires (true) or the time comes (false). Tests replace it.
  using WaitFn = std::function<bool(const Signal& stop, Clock::time_point until)>;
  using NowFn = std::function<Clock::time_point()>;
  // Runs the ticker task; the default submits it to the shared pool.
  using RunFn = std::function<void(std::function<void()> task)>;

  SpeedTicker();
  SpeedTicker(WaitFn wait, NowFn now, RunFn run);

  void Start();
  void Stop();

  static constexpr auto kPeriod = std::chrono::seconds(2);

 private:
  void Run(const std::shared_ptr<Signal>& stop);
  static void Tick();

  WaitFn wait_;
  NowFn now_;
  RunFn run_;
  std::mutex speedTickerMu;
  std::shared_ptr<Signal> speedTickerStop;
};

}  // namespace tunnelcore::sdk2
