/*
 * Each test swaps StdPrintln's sink through StdCapture to collect whole lines. The tests check the
 * time stamp, the "[LEVEL] category: message" tag, that DEBUG is dropped, the level names, the
 * single trailing line break, and that concurrent writers leave whole lines.
 */
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tunnelcore::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Collects what the standard logger writes while the test runs.
class StdCapture {
 public:
  StdCapture() {
    // The lambda holds this. The destructor body restores the previous sink before lines is
    // destroyed, so no later log call can reach a dead capture.
    previous_ = SetStdSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~StdCapture() { SetStdSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  LineSink previous_;
};

// Matches the 20-character prefix StdPrintln writes: digits only, since the local time differs on
// every run.
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(LoggerTest, InfoWritesOneStampedTaggedLine) {
  StdCapture capture;
  GlobalLogger::Get().Info("quic", "读取消息长度失败: {}", "EOF");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_THAT(capture.lines[0],
              MatchesRegex(std::string(kStamp) + "\\[INFO\\] quic: 读取消息长度失败: EOF\n"));
}

TEST(LoggerTest, DebugWritesNothing) {
  StdCapture capture;
  GlobalLogger::Get().Debug("quic", "hidden {}", 1);
  // Both the formatting template and the plain log call must be dropped below the INFO threshold.
  GlobalLogger::Get().log(LogLevel::DEBUG, "quic", "hidden");
  EXPECT_THAT(capture.lines, IsEmpty());
}

TEST(LoggerTest, FormatWithoutArgumentsStandsAsItIs) {
  StdCapture capture;
  GlobalLogger::Get().Info("quic", "100% {{done}}");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_THAT(capture.lines[0],
              MatchesRegex(std::string(kStamp) + "\\[INFO\\] quic: 100% \\{\\{done\\}\\}\n"));
}

TEST(LoggerTest, LevelNames) {
  EXPECT_EQ(LevelName(LogLevel::DEBUG), "DEBUG");
  EXPECT_EQ(LevelName(LogLevel::INFO), "INFO");
  EXPECT_EQ(LevelName(LogLevel::WARN), "WARN");
  EXPECT_EQ(LevelName(LogLevel::ERROR), "ERROR");
  EXPECT_EQ(LevelName(LogLevel::FATAL), "FATAL");
  EXPECT_EQ(LevelName(static_cast<LogLevel>(9)), "UNKNOWN");

  StdCapture capture;
  // Level 9 is out of range, yet it is still expected to pass the filter and be tagged with the
  // fallback name.
  GlobalLogger::Get().log(static_cast<LogLevel>(9), "x", "y");
  GlobalLogger::Get().log(LogLevel::ERROR, "tcp", "z");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_THAT(capture.lines[0], MatchesRegex(std::string(kStamp) + "\\[UNKNOWN\\] x: y\n"));
  EXPECT_THAT(capture.lines[1], MatchesRegex(std::string(kStamp) + "\\[ERROR\\] tcp: z\n"));
}

TEST(StdPrintlnTest, OneLineBreakPerLine) {
  StdCapture capture;
  StdPrintln("🚀 启动QUIC客户端V2");
  StdPrintln("already ended\n");
  // Empty text still yields the stamp and exactly one line break.
  StdPrintln("");
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_THAT(capture.lines[0], MatchesRegex(std::string(kStamp) + "🚀 启动QUIC客户端V2\n"));
  EXPECT_THAT(capture.lines[1], MatchesRegex(std::string(kStamp) + "already ended\n"));
  EXPECT_THAT(capture.lines[2], MatchesRegex(std::string(kStamp) + "\n"));
}

TEST(LoggerTest, ConcurrentCallsEachWriteWholeLines) {
  StdCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // 4 threads of 100 lines give the 400 expected. The sink appends to lines without a lock of
      // its own, relying on StdPrintln calling it under the sink mutex.
      for (int i = 0; i < 100; ++i) GlobalLogger::Get().Info("quic", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture.lines.size(), 400u);
  for (const auto& line : capture.lines) {
    EXPECT_THAT(line,
                MatchesRegex(std::string(kStamp) + "\\[INFO\\] quic: thread [0-3] line [0-9]+\n"));
  }
}

}  // namespace
}  // namespace tunnelcore::logger
