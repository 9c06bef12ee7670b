#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The desktop application's one file logger. Every record becomes one line
//   HH:MM:SS [LEVEL] target: [file:line] message\n
// with the time of day in UTC and the file as the build records it (relative to the repository
// root). Records above the threshold (Info) are dropped before they are formatted.
namespace desktop::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kApp = "proxy_client_lib";
inline constexpr std::string_view kSysproxy = "proxy_client_lib::sysproxy";
inline constexpr std::string_view kCloudflareIp = "proxy_client_lib::cloudflare_ip";
inline constexpr std::string_view kCfProxy = "proxy_client_lib::cf_proxy";

inline constexpr Level kThreshold = Level::Info;

// Where finished lines go. Write is called with the logger's lock held, one whole line per call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

// One record as its line, line feed included.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view target, std::string_view file, int line,
                       std::string_view message);

// Installs the process-wide logger. Fails when one is installed already.
std::expected<void, std::string> Install(std::unique_ptr<Sink> sink,
                                         Clock clock = std::chrono::system_clock::now);
// Removes the installed logger (tests; a process keeps its logger to the end).
void Uninstall();

bool Enabled(Level level);
void Write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message);
// Writes the process's closing record. The process ends after it, but not at once (what is still
// to be flushed runs first), and other threads would go on logging meanwhile: from here on only
// the thread that wrote this record still reaches the log. A new Install opens it again.
void WriteClosing(Level level, std::string_view target, std::string_view file, int line,
                  std::string_view message);

}  // namespace desktop::log

#define DLOG_AT_(level, target, ...)                                                        \
  do {                                                                                      \
    if (::desktop::log::Enabled(level)) {                                                   \
      ::desktop::log::Write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                       \
  } while (false)

#define DLOG_CLOSING_INFO(target, ...)                                                  \
  ::desktop::log::WriteClosing(::desktop::log::Level::Info, target, __FILE__, __LINE__, \
                               ::fmt::format(__VA_ARGS__))

#define DLOG_ERROR(target, ...) DLOG_AT_(::desktop::log::Level::Error, target, __VA_ARGS__)
#define DLOG_WARN(target, ...) DLOG_AT_(::desktop::log::Level::Warn, target, __VA_ARGS__)
#define DLOG_INFO(target, ...) DLOG_AT_(::desktop::log::Level::Info, target, __VA_ARGS__)
#define DLOG_DEBUG(target, ...) DLOG_AT_(::desktop::log::Level::Debug, target, __VA_ARGS__)
#define DLOG_TRACE(target, ...) DLOG_AT_(::desktop::log::Level::Trace, target, __VA_ARGS__)
