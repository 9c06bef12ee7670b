#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tunnelcore::logger {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", or "UNKNOWN" for any other value.
std::string_view LevelName(LogLevel level);

// The process's standard logger: writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line
// break (unless the text ends with one) to standard error, one whole line per call.
void StdPrintln(std::string_view text);
// Where StdPrintln writes; tests swap it. Returns the previous sink; an empty sink restores
// standard error.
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
    Log(LogLevel::INFO, category, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(std::string_view category, fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::DEBUG, category, format, std::forward<Args>(args)...);
  }
  // Without arguments the format is the message as it stands (braces included).
  template <typename... Args>
  void Log(LogLevel level, std::string_view category, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      const fmt::string_view text = format;
      log(level, category, std::string_view(text.data(), text.size()));
    } else {
      log(level, category, fmt::format(format, std::forward<Args>(args)...));
    }
  }

  // The common path: the finished message at a level.
  void log(LogLevel level, std::string_view category, std::string_view message);
  // False for levels below the threshold, whose lines are dropped.
  bool Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(level_); }

 private:
  GlobalLogger() = default;

  Sink logger_;
  LogLevel level_ = LogLevel::INFO;
  std::shared_mutex mu_;
  bool use_std_log_ = true;
};

}  // namespace tunnelcore::logger
