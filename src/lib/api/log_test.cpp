/*
 * Runs the logger against an in-memory sink that the fixture installs with a clock fixed at one
 * instant, so every line's time is known in advance. The fixture also sets a time zone far from
 * UTC, to show the formatter ignores it. It uninstalls the logger afterwards so each test can
 * install again. The tests cover the line layout for each target, dropping below the threshold, a
 * refused second Install, whole lines from eight concurrent writers, the closing record's rule for
 * other threads, and the time-of-day arithmetic on its own.
 */
#include "desktop/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace desktop::log {
namespace {

using std::chrono::system_clock;

class MemorySink : public Sink {
 public:
  // out collects all text in order. writes, when given, keeps each Write call apart, so tests can
  // count calls and check that each is one whole line.
  explicit MemorySink(std::string* out, std::vector<std::string>* writes = nullptr)
      : out_(out), writes_(writes) {}
  void Write(std::string_view line) override {
    out_->append(line);
    if (writes_) writes_->emplace_back(line);
  }

 private:
  std::string* out_;
  std::vector<std::string>* writes_;
};

// 2024-05-06 14:03:27 UTC.
system_clock::time_point FixedTime() { return system_clock::from_time_t(1715004207); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Far from UTC, so a local-time formatter would show another hour.
    setenv("TZ", "Pacific/Kiritimati", 1);
    // tzset makes the changed TZ take effect for the C library's local-time functions.
    tzset();
    ASSERT_TRUE(Install(std::make_unique<MemorySink>(&out_, &writes_), FixedTime).has_value());
  }
  void TearDown() override {
    Uninstall();
    unsetenv("TZ");
    tzset();
  }
  std::string out_;
  std::vector<std::string> writes_;
};

TEST_F(LogTest, LinesCarryUtcTimeLevelTargetLocationAndMessage) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view want_prefix;
  };
  const Case cases[] = {
      {Level::Info, kApp, "14:03:27 [INFO] proxy_client_lib: [src/lib/api/log_test.cpp:"},
      {Level::Warn, kSysproxy,
       "14:03:27 [WARN] proxy_client_lib::sysproxy: [src/lib/api/log_test.cpp:"},
      {Level::Error, kCloudflareIp,
       "14:03:27 [ERROR] proxy_client_lib::cloudflare_ip: [src/lib/api/log_test.cpp:"},
      {Level::Info, kCfProxy,
       "14:03:27 [INFO] proxy_client_lib::cf_proxy: [src/lib/api/log_test.cpp:"},
  };
  for (const auto& c : cases) {
    out_.clear();
    int line = 0;
    switch (c.level) {
      case Level::Error:
        // __LINE__ + 1 is the line of the macro call below, which is the line the macro's own
        // __LINE__ records.
        line = __LINE__ + 1;
        DLOG_ERROR(c.target, "value {} and {}", 7, "text");
        break;
      case Level::Warn:
        line = __LINE__ + 1;
        DLOG_WARN(c.target, "value {} and {}", 7, "text");
        break;
      default:
        line = __LINE__ + 1;
        DLOG_INFO(c.target, "value {} and {}", 7, "text");
        break;
    }
    EXPECT_EQ(out_, std::string(c.want_prefix) + std::to_string(line) + "] value 7 and text\n")
        << LevelName(c.level);
  }
}

TEST_F(LogTest, DebugAndTraceAreDroppedUnformatted) {
  int formatted = 0;
  // count has a side effect, so a non-zero formatted would show the arguments were evaluated. The
  // Enabled check in the macro skips the whole format call.
  auto count = [&] { return ++formatted; };
  DLOG_DEBUG(kApp, "{}", count());
  DLOG_TRACE(kApp, "{}", count());
  EXPECT_EQ(out_, "");
  EXPECT_EQ(formatted, 0);
}

TEST_F(LogTest, SecondInstallFails) {
  std::string other;
  auto again = Install(std::make_unique<MemorySink>(&other));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a logger is already installed");
}

TEST_F(LogTest, EightThreadsWriteWholeLinesOnly) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) DLOG_INFO(kApp, "thread {} record {} {}", t, i, "xxxxxxxx");
    });
  }
  for (auto& th : threads) th.join();
  // 8 × 500 = 4000 separate Write calls are expected. The set of distinct message tails must also
  // hold 4000, so no record was lost or repeated.
  ASSERT_EQ(writes_.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& w : writes_) {
    ASSERT_EQ(w.back(), '\n');
    // The only line feed is the last byte, so no call carried two records or a piece of one.
    ASSERT_EQ(w.find('\n'), w.size() - 1);
    ASSERT_TRUE(w.starts_with("14:03:27 [INFO] proxy_client_lib: [src/lib/api/log_test.cpp:"));
    seen.insert(w.substr(w.find("] thread")));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// The closing record stays the last line whatever other threads log while the process ends; the
// thread that wrote it may still add its own, and a new logger is open to all again.
TEST_F(LogTest, AfterTheClosingRecordOnlyItsThreadStillLogs) {
  // Written from another thread to show that other threads reach the log before the closing
  // record.
  std::thread([] { DLOG_INFO(kApp, "before"); }).join();
  DLOG_CLOSING_INFO(kApp, "closing");
  // Dropped, because it comes from another thread after the closing record.
  std::thread([] { DLOG_ERROR(kApp, "from another thread"); }).join();
  DLOG_INFO(kApp, "same thread");
  ASSERT_EQ(writes_.size(), 3u);
  EXPECT_TRUE(writes_[0].ends_with("] before\n"));
  EXPECT_TRUE(writes_[1].ends_with("] closing\n"));
  EXPECT_TRUE(writes_[2].ends_with("] same thread\n"));

  Uninstall();
  std::string fresh;
  ASSERT_TRUE(Install(std::make_unique<MemorySink>(&fresh)).has_value());
  std::thread([] { DLOG_INFO(kApp, "open again"); }).join();
  EXPECT_TRUE(fresh.ends_with("] open again\n"));
}

TEST(LogFormat, TimeOfDayWrapsAtMidnightAndPadsWithZeros) {
  const struct {
    long long epoch;
    std::string_view want;
  } cases[] = {{0, "00:00:00"}, {86399, "23:59:59"}, {86400 + 3600 + 61, "01:01:01"}};
  for (const auto& c : cases) {
    auto line = FormatLine(system_clock::from_time_t(c.epoch), Level::Info, kApp, "a.cpp", 3, "m");
    EXPECT_EQ(line, std::string(c.want) + " [INFO] proxy_client_lib: [a.cpp:3] m\n");
  }
}

}  // namespace
}  // namespace desktop::log
