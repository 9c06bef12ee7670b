/*
 * Builds the debug lines the congestion controllers log. A DebugPrinter fixes its enabled flag,
 * sink and clock once, when it is constructed. Options left unset fall back to the environment
 * switch, stdout and the local clock. Print then stamps, tags and sends each line only when the
 * printer is enabled.
 */
#include "extras/congestion-core/internal/congestion/common/debug_printer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tunnelcore::congestion {

bool ParseDebugSwitch(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::string LocalTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller-owned tm, so the call does not share the static result of
  // localtime.
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

namespace {

void WriteStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

DebugPrinter::DebugPrinter(std::string tag, const char* env_switch, DebugOptions options)
    : tag_(std::move(tag)),
      enabled_(options.enabled ? *options.enabled : ParseDebugSwitch(std::getenv(env_switch))),
      sink_(options.sink ? std::move(options.sink) : DebugSink(WriteStdout)),
      time_of_day_(options.time_of_day ? std::move(options.time_of_day)
                                       : TimeOfDayFn(LocalTimeOfDay)) {}

void DebugPrinter::Print(std::string_view message) const {
  if (!enabled_) return;
  sink_(fmt::format("[{}] [{}] {}\n", tag_, time_of_day_(), message));
}

}  // namespace tunnelcore::congestion
