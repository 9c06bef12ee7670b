/*
 * Filters and routes log lines. GlobalLogger::log drops a message below its level, or hands it to
 * its own sink, or passes "[LEVEL] category: message" to StdPrintln. StdPrintln stamps the line
 * with local time and passes it whole to a swappable sink under one process-wide mutex.
 */
#include "pkg/logger/logger.h"

#include <cstdio>
#include <ctime>

namespace tunnelcore::logger {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LineSink& CurrentSink() {
  static LineSink sink = WriteStderr;
  return sink;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::FATAL:
      return "FATAL";
  }
  return "UNKNOWN";
}

void StdPrintln(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills our own tm, where localtime would share one static result between threads
  // logging at once.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(sizeof stamp + text.size() + 1);
  line.append(stamp).append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  // Formatting happens before the lock, which covers only the sink call, so concurrent lines never
  // interleave. A sink must not call StdPrintln or SetStdSink, because this std::mutex is not
  // recursive.
  std::lock_guard lock(SinkMutex());
  CurrentSink()(line);
}

LineSink SetStdSink(LineSink sink) {
  std::lock_guard lock(SinkMutex());
  LineSink previous = std::move(CurrentSink());
  // An empty sink brings back the stderr writer, so CurrentSink is never empty when StdPrintln
  // calls it.
  CurrentSink() = sink ? std::move(sink) : LineSink(WriteStderr);
  return previous;
}

GlobalLogger& GlobalLogger::Get() {
  static GlobalLogger instance;
  return instance;
}

void GlobalLogger::log(LogLevel level, std::string_view category, std::string_view message) {
  std::shared_lock lock(mu_);
  if (!Enabled(level)) return;
  if (logger_) {
    // A custom sink gets the category and message only, without the level name.
    logger_(category, message);
  } else if (use_std_log_) {
    StdPrintln(fmt::format("[{}] {}: {}", LevelName(level), category, message));
  }
}

}  // namespace tunnelcore::logger
