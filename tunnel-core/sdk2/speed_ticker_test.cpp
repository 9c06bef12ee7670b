#include "sdk2/speed_ticker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "sdk2/tunnel/byte_counters.h"
#include "sdk2/tunnel/event/event.h"
#include "testing/event_recorder.h"

namespace tunnelcore::sdk2 {
namespace {

// A clock the test moves by hand: each Advance lets every waiting ticker see one tick.
class ManualTicks {
 public:
  bool Wait(const Signal& stop, Clock::time_point) {
    std::unique_lock lock(mu_);
    const int seen = ticks_;
    ++waiting_;
    ++entries_;
    cv_.notify_all();
    while (ticks_ == seen && !stop.Fired()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    --waiting_;
    cv_.notify_all();
    return stop.Fired();
  }
  void Advance() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  void AwaitWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ == n; });
  }
  // Waits until tickers have started `n` waits in all (so every tick before has been handled).
  void AwaitEntries(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entries_ >= n; });
  }
  int Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
  int waiting_ = 0;
  int entries_ = 0;
};

using TickerEvents = testing_fixtures::EventRecorder;

class SpeedTickerTest : public ::testing::Test {
 protected:
  SpeedTickerTest()
      : ticker_([this](const Signal& s, Clock::time_point t) { return ticks_.Wait(s, t); },
                // Time never runs ahead of the ticks, so no tick is collapsed.
                [] { return Clock::time_point{}; },
                [this](std::function<void()> task) {
                  ++live_;
                  threads_.emplace_back([this, task = std::move(task)] {
                    task();
                    --live_;
                  });
                }) {
    events_ = std::make_shared<TickerEvents>();
    event::RegisterListener(events_);
    tunnel::SnapshotAndResetUpload();
    tunnel::SnapshotAndResetDownload();
  }
  ~SpeedTickerTest() override {
    ticker_.Stop();
    for (auto& t : threads_) t.join();
    event::RegisterListener(nullptr);
  }

  ManualTicks ticks_;
  std::atomic<int> live_{0};
  std::vector<std::thread> threads_;
  SpeedTicker ticker_;
  std::shared_ptr<TickerEvents> events_;
};

TEST_F(SpeedTickerTest, HalvesTheCountersWithTruncationAndKeepsTheLastValue) {
  ticker_.Start();
  ticks_.AwaitEntries(1);
  tunnel::UploadBytes += 3001;
  tunnel::DownloadBytes += 1;
  ticks_.Advance();
  ticks_.AwaitEntries(2);
  EXPECT_EQ(uploadSpeed.load(), 1500);
  EXPECT_EQ(downloadSpeed.load(), 0);
  auto seen = events_->Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("speed_upload"), std::string("1500")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("speed_download"), std::string("0")));

  ticker_.Stop();
  ticks_.AwaitWaiters(0);
  EXPECT_EQ(uploadSpeed.load(), 1500);
}

TEST_F(SpeedTickerTest, ABurstOfRestartsLeavesOneTicker) {
  for (int i = 0; i < 50; ++i) {
    ticker_.Stop();
    ticker_.Start();
  }
  while (live_.load() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ticks_.AwaitWaiters(1);
  events_->Take();
  const int before = ticks_.Entries();
  ticks_.Advance();
  ticks_.AwaitEntries(before + 1);
  EXPECT_EQ(events_->Take().size(), 2u);
  EXPECT_EQ(live_.load(), 1);
}

TEST(SpeedTickerCollapse, TicksThatFellDueWhileBusyComeOnceAtOnce) {
  // The clock jumps 7 s past the first tick: one late tick at once, then back on the 2 s beat.
  std::vector<Clock::time_point> waits;
  Clock::time_point now{};
  int ticks_left = 2;
  Signal stop;
  auto events = std::make_shared<TickerEvents>();
  event::RegisterListener(events);
  SpeedTicker ticker(
      [&](const Signal&, Clock::time_point until) {
        waits.push_back(until);
        if (ticks_left-- == 0) return true;
        now = until + std::chrono::seconds(7);
        return false;
      },
      [&] { return now; }, [](std::function<void()> task) { task(); });
  ticker.Start();
  event::RegisterListener(nullptr);
  // First wait at 2 s; the tick at 2 s is handled at 9 s, so ticks due at 4, 6 and 8 s become one
  // immediate tick and the next wait is for 10 s.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], Clock::time_point{} + std::chrono::seconds(2));
  EXPECT_EQ(waits[1], Clock::time_point{} + std::chrono::seconds(10));
  EXPECT_EQ(events->Take().size(), 8u);  // 2 s tick, collapsed tick, 10 s tick, collapsed tick
}

}  // namespace
}  // namespace tunnelcore::sdk2
