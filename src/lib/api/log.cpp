/*
 * Keeps one process-wide logger behind a shared pointer and a flag. Install and Uninstall swap the
 * pointer under install_lock. Every record first tests the level and the flag without locking. A
 * record that passes copies the pointer and formats its line outside the logger's lock. It then
 * hands the line to the sink under that lock, so lines from different threads never interleave. A
 * closing record marks its thread as the only one still let through. The mark lives in the Logger,
 * so a fresh Install starts without it.
 */
#include "desktop/log.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace desktop::log {
namespace {

struct Logger {
  std::unique_ptr<Sink> sink;
  Clock clock;
  std::mutex lock;
  // Set by the closing record: the one thread whose records still go to the sink.
  std::optional<std::thread::id> closed_for_all_but;
};

// The installed logger. Records check `installed` without the lock, so a dropped record costs
// one atomic load; the pointer itself changes only under `install_lock`.
std::mutex install_lock;
std::shared_ptr<Logger> current;
std::atomic<bool> installed{false};

// Returns a copy, so a logger that Uninstall removes while a record is being written stays alive
// until that record is done.
std::shared_ptr<Logger> Current() {
  std::lock_guard guard(install_lock);
  return current;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view target, std::string_view file, int line,
                       std::string_view message) {
  // Time of day from the epoch count itself: UTC whatever the process's time zone.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  // The double modulo keeps times before the epoch in 0..86399. For secs -1: -1 % 86400 is -1,
  // plus 86400 is 86399, modulo again 86399, so 23:59:59.
  const long long day = ((secs % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02} [{}] {}: [{}:{}] {}\n", day / 3600, day / 60 % 60, day % 60,
                     LevelName(level), target, file, line, message);
}

std::expected<void, std::string> Install(std::unique_ptr<Sink> sink, Clock clock) {
  std::lock_guard guard(install_lock);
  if (current) {
    return std::unexpected(std::string("a logger is already installed"));
  }
  auto logger = std::make_shared<Logger>();
  logger->sink = std::move(sink);
  logger->clock = std::move(clock);
  current = std::move(logger);
  installed.store(true, std::memory_order_release);
  return {};
}

// The reference is moved out under the lock but dropped after the guard's scope, so no Logger
// destructor runs while install_lock is held.
void Uninstall() {
  std::shared_ptr<Logger> old;
  {
    std::lock_guard guard(install_lock);
    old = std::move(current);
    installed.store(false, std::memory_order_release);
  }
}

bool Enabled(Level level) {
  return level <= kThreshold && installed.load(std::memory_order_acquire);
}

namespace {

void WriteLine(Level level, std::string_view target, std::string_view file, int line,
               std::string_view message, bool closing) {
  if (!Enabled(level)) {
    return;
  }
  auto logger = Current();
  if (!logger) {
    return;
  }
  const std::string text = FormatLine(logger->clock(), level, target, file, line, message);
  const auto self = std::this_thread::get_id();
  std::lock_guard guard(logger->lock);
  // The mark is tested under the same lock as the write, so no other thread's record can follow
  // the closing one.
  if (logger->closed_for_all_but && *logger->closed_for_all_but != self) {
    return;
  }
  logger->sink->Write(text);
  if (closing) {
    logger->closed_for_all_but = self;
  }
}

}  // namespace

void Write(Level level, std::string_view target, std::string_view file, int line,
           std::string_view message) {
  WriteLine(level, target, file, line, message, false);
}

void WriteClosing(Level level, std::string_view target, std::string_view file, int line,
                  std::string_view message) {
  WriteLine(level, target, file, line, message, true);
}

}  // namespace desktop::log
