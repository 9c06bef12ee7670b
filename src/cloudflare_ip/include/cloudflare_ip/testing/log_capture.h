#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/log.h"

namespace edge_testing {

// Keeps every log line of the test process in memory. Installed once, on first use.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    static const bool installed =
        desktop::log::Install(std::make_unique<SinkOf>(&capture)).has_value();
    (void)installed;
    return capture;
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose text after the location is exactly `message`, with the level and target given.
  std::size_t Count(std::string_view level, std::string_view target,
                    std::string_view message) const {
    const auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return Matches(line, level, target, message);
    });
  }
  // True when some line's message starts with `prefix`.
  bool Any(std::string_view prefix) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      const auto at = line.find("] ", line.find(": ["));
      return at != std::string::npos && std::string_view(line).substr(at + 2).starts_with(prefix);
    });
  }

  static bool Matches(std::string_view line, std::string_view level, std::string_view target,
                      std::string_view message) {
    // "HH:MM:SS [LEVEL] target: [file:line] message\n"
    const std::string head = "[" + std::string(level) + "] " + std::string(target) + ": [";
    if (line.size() < 9 || line.substr(9, head.size()) != head) return false;
    const auto close = line.find("] ", 9 + head.size());
    if (close == std::string_view::npos) return false;
    return line.substr(close + 2) == std::string(message) + "\n";
  }

 private:
  struct SinkOf : desktop::log::Sink {
    explicit SinkOf(LogCapture* c) : capture(c) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(capture->mutex_);
      capture->lines_.emplace_back(line);
    }
    LogCapture* capture;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace edge_testing
