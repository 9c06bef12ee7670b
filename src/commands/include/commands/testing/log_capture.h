#pragma once

// Test helper: installs the process logger with a sink that keeps the lines in memory.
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
    for (const auto& line : lines) {
      auto at = line.find("] ", line.find(": ["));
      std::string message = at == std::string::npos ? line : line.substr(at + 2);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(message);
    }
    return out;
  }

 private:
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
