#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tunnelcore::congestion {

// Receives one whole debug line, line break included.
using DebugSink = std::function<void(std::string_view line)>;
// The local time of day as "HH:MM:SS".
using TimeOfDayFn = std::function<std::string()>;

// How a controller's debug lines are switched and where they go. Tests fill every field; the
// defaults are the production ones.
struct DebugOptions {
  std::optional<bool> enabled;  // unset: the controller's environment switch, read once
  DebugSink sink;               // unset: standard output
  TimeOfDayFn time_of_day;      // unset: the local wall clock
};

// True for the values a boolean switch accepts as on: 1, t, T, TRUE, true, True. Any other
// value, and no value (nullptr), is off.
bool ParseDebugSwitch(const char* value);

// The local wall clock's time of day, "HH:MM:SS" in 24-hour form.
std::string LocalTimeOfDay();

// Writes "[tag] [HH:MM:SS] message\n" lines while enabled.
class DebugPrinter {
 public:
  // `env_switch` names the environment variable read when options.enabled is unset.
  DebugPrinter(std::string tag, const char* env_switch, DebugOptions options);

  bool Enabled() const { return enabled_; }

  void Print(std::string_view message) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled_) Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string tag_;
  bool enabled_;
  DebugSink sink_;
  TimeOfDayFn time_of_day_;
};

}  // namespace tunnelcore::congestion
