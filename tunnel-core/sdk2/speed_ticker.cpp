/*
 * A background loop that, once per period, takes and resets the process-wide byte counters, halves
 * them, stores them in uploadSpeed and downloadSpeed, and announces them as "speed_upload" and
 * "speed_download". Start fires the stop signal of any previous loop and hands a new loop, with
 * its own signal, to run_. An old loop therefore ends on its own signal even after a new one has
 * begun.
 */
#include "sdk2/speed_ticker.h"

#include <string>

#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"

namespace tunnelcore::sdk2 {

std::atomic<std::int64_t> uploadSpeed{0};
std::atomic<std::int64_t> downloadSpeed{0};

// The default ticker waits on its stop signal against the real clock and runs its loop on the
// shared pool.
SpeedTicker::SpeedTicker()
    : SpeedTicker([](const Signal& stop, Clock::time_point until) { return stop.WaitUntil(until); },
                  [] { return Clock::now(); },
                  [](std::function<void()> task) { pool::Pool().Submit(std::move(task)); }) {}

SpeedTicker::SpeedTicker(WaitFn wait, NowFn now, RunFn run)
    : wait_(std::move(wait)), now_(std::move(now)), run_(std::move(run)) {}

void SpeedTicker::Start() {
  std::lock_guard lock(speedTickerMu);
  // Firing the old signal ends the old loop, so a burst of restarts leaves only one loop ticking.
  if (speedTickerStop) speedTickerStop->Fire();
  auto stop = std::make_shared<Signal>();
  speedTickerStop = stop;
  // The task holds `this`, so the ticker must outlive every loop it has started.
  run_([this, stop] { Run(stop); });
}

void SpeedTicker::Stop() {
  std::lock_guard lock(speedTickerMu);
  if (speedTickerStop) {
    speedTickerStop->Fire();
    // Reset, so a second Stop does nothing.
    speedTickerStop.reset();
  }
}

void SpeedTicker::Run(const std::shared_ptr<Signal>& stop) {
  Clock::time_point next = now_() + kPeriod;
  for (;;) {
    // wait_ returns true when the stop signal fired.
    if (wait_(*stop, next)) return;
    Tick();
    // Ticks that fell due while we were busy collapse into one that comes at once.
    next += kPeriod;
    const auto now = now_();
    // Example: the first wait ends at 2 s but is handled at 9 s. Then next becomes 4 s, which is
    // at or before 9 s, so one extra tick comes at once and next moves on to 10 s.
    if (next <= now) {
      // Checked before the extra tick, so a stop that came during a late tick publishes nothing
      // more.
      if (stop->Fired()) return;
      Tick();
      while (next <= now) next += kPeriod;
    }
  }
}

void SpeedTicker::Tick() {
  // The halving truncates: 3001 bytes becomes 1500.
  uploadSpeed.store(tunnel::SnapshotAndResetUpload() / 2);
  downloadSpeed.store(tunnel::SnapshotAndResetDownload() / 2);
  event::TriggerEvent("speed_upload", std::to_string(uploadSpeed.load()));
  event::TriggerEvent("speed_download", std::to_string(downloadSpeed.load()));
}

}  // namespace tunnelcore::sdk2
