#pragma once

// Test helper: an application handle that keeps every emitted event, and lets a test wait for one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.h"

namespace desktop::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;  // the payload decoded from its JSON string

  bool operator==(const EmittedEvent&) const = default;
};

class RecordingAppHandle : public AppHandle {
 public:
  void Emit(std::string_view event, std::string payload_json) override {
    EmittedEvent e{std::string(event), nlohmann::json::parse(payload_json).get<std::string>()};
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::vector<EmittedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<EmittedEvent> Named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `count` events pass `accept`; false after `limit`. `accept` runs under the
  // handle's lock and must not call back into it.
  bool WaitFor(const std::function<bool(const EmittedEvent&)>& accept, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += accept(e);
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
};

}  // namespace desktop::testing
