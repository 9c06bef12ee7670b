#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tunnelcore::logger {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", or "UNKNOWN" for any other value.
std::string_view LevelName(LogLevel level);

// The process's standard logger: writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line
// break to standard error, one whole line per call.
void StdPrintln(std::string_view text);
// Where StdPrintln writes; tests swap it. Returns the previous sink.
using LineSink = std::function<void(std::string_view line)>;
LineSink SetStdSink(LineSink sink);

// The core's leveled logger. Lines below the threshold (INFO) are dropped; the rest go to the
// optional sink, else to the standard logger as "[LEVEL] category: message".
class GlobalLogger {
 public:
  using Sink = std::function<void(std::string_view category, std::string_view message)>;

  static GlobalLogger& Get();

  template <typename... Args>
  void Info(std::string_view category, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::INFO, category, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debug(std::string_view category, fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::DEBUG, category, fmt::format(format, std::forward<Args>(args)...));
  }

  void log(LogLevel level, std::string_view category, std::string_view message);

 private:
  GlobalLogger() = default;

  Sink logger_;
  LogLevel level_ = LogLevel::INFO;
  std::shared_mutex mu_;
  bool use_std_log_ = true;
};

}  // namespace tunnelcore::logger
