#pragma once

// Test helper: while it lives, the process logger writes to memory, where a test reads the lines.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/log.h"

namespace desktop::testing {

class LogCapture {
 public:
  LogCapture() {
    log::Uninstall();
    auto sink = std::make_unique<Sink>(state_);
    (void)log::Install(std::move(sink));
  }
  ~LogCapture() { log::Uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  void Clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }
  // The message parts (after "] " of the location), in order, from the `from`th line on: a
  // waiter that keeps count copies only what is new, and the lock that every logging thread
  // takes is held only for that.
  std::vector<std::string> Messages(std::size_t from = 0) const {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(state_->mutex);
      if (from < state_->lines.size()) {
        lines.assign(state_->lines.begin() + static_cast<std::ptrdiff_t>(from),
                     state_->lines.end());
      }
    }
    std::vector<std::string> out;
    for (const auto& line : lines) out.emplace_back(MessageOf(line));
    return out;
  }
  // Lines whose message is exactly `message`, with the level and target given.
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

 private:
  // "HH:MM:SS [LEVEL] target: [file:line] message\n": the message without its line break.
  static std::string MessageOf(const std::string& line) {
    const auto at = line.find("] ", line.find(": ["));
    std::string message = at == std::string::npos ? line : line.substr(at + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  static bool Matches(std::string_view line, std::string_view level, std::string_view target,
                      std::string_view message) {
    const std::string head = "[" + std::string(level) + "] " + std::string(target) + ": [";
    if (line.size() < 9 || line.substr(9, head.size()) != head) return false;
    const auto close = line.find("] ", 9 + head.size());
    if (close == std::string_view::npos) return false;
    return line.substr(close + 2) == std::string(message) + "\n";
  }

  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Sink : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(state_->mutex);
      state_->lines.emplace_back(line);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace desktop::testing
