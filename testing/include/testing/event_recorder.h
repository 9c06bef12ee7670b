#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk2/tunnel/event/event.h"

namespace testing_fixtures {

// Keeps every event the core's bus delivers, in order, for tests to look at from any thread.
// A hook may look at each event as it is delivered (on the emitting thread, outside the
// recorder's lock).
class EventRecorder final : public tunnelcore::event::EventListener {
 public:
  using Event = std::pair<std::string, std::string>;  // type, text
  using Hook = std::function<void(const std::string& type, const std::string& text)>;

  EventRecorder() = default;
  explicit EventRecorder(Hook hook) : hook_(std::move(hook)) {}

  void OnEvent(const std::string& type, const std::string& data) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(type, data);
      hook = hook_;
    }
    if (hook) hook(type, data);
  }

  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Every event but "debug", in order.
  std::vector<Event> Main() const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.first != "debug") out.push_back(e);
    }
    return out;
  }
  // The events of the given types, in order.
  std::vector<Event> Of(const std::vector<std::string>& types) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      for (const auto& t : types) {
        if (e.first == t) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }
  // What was recorded so far; the recorder starts empty again.
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  bool Has(std::string_view type, std::string_view text) const { return Count(type, text) > 0; }
  bool HasPrefix(std::string_view type, std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e.first == type && e.second.starts_with(prefix)) return true;
    }
    return false;
  }
  int Count(std::string_view type) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.first == type;
    return n;
  }
  int Count(std::string_view type, std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.first == type && e.second == text;
    return n;
  }

  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  Hook hook_;
};

}  // namespace testing_fixtures
