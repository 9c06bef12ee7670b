#pragma once

#include <fmt/printf.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tunnelcore::routerule::log {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view String(LogLevel level);
const std::map<std::string, LogLevel>& LogLevelMapping();

struct Event {
  routerule::log::LogLevel LogLevel;
  std::string Payload;
};

// Each hands the event to the rule log's observable, then prints it at its level unless it lies
// below the threshold (info). Formats are printf style.
void Print(LogLevel level, std::string payload);

template <typename... Args>
void Infoln(std::string_view format, const Args&... args) {
  Print(LogLevel::INFO, fmt::sprintf(format, args...));
}
template <typename... Args>
void Warnln(std::string_view format, const Args&... args) {
  Print(LogLevel::WARNING, fmt::sprintf(format, args...));
}
template <typename... Args>
void Errorln(std::string_view format, const Args&... args) {
  Print(LogLevel::ERROR, fmt::sprintf(format, args...));
}
template <typename... Args>
void Debugln(std::string_view format, const Args&... args) {
  Print(LogLevel::DEBUG, fmt::sprintf(format, args...));
}

// Where the structured records go (standard output by default); tests swap it. Returns the
// previous writer.
using Writer = std::function<void(std::string_view record)>;
Writer SetWriter(Writer writer);

}  // namespace tunnelcore::routerule::log
