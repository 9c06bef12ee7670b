/*
 * Registers a shared sink as the diagnostics bus listener on construction and empties the bus's
 * single slot on destruction, so a newer recorder replaces an older one. Events are appended under
 * a mutex from whichever thread emits them, and Events() returns a copy taken under that mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "units/event/event.h"

namespace tunnelcore::units::fakes {

// Registers itself on the diagnostics bus for its lifetime and keeps every event.
class RecordingListener {
 public:
  using Event = std::pair<std::string, std::string>;

  RecordingListener() : sink_(std::make_shared<Sink>()) { event::RegisterListener(sink_); }
  ~RecordingListener() { event::RegisterListener(nullptr); }

  std::vector<Event> Events() const {
    std::lock_guard lock(sink_->mu);
    return sink_->events;
  }
  // This filters a snapshot, so events that arrive during the loop are not included.
  std::vector<std::string> Of(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& [t, d] : Events()) {
      if (t == type) out.push_back(d);
    }
    return out;
  }

 private:
  struct Sink : event::EventListener {
    void OnUnitsEvent(const std::string& type, const std::string& data) override {
      std::lock_guard lock(mu);
      events.emplace_back(type, data);
    }
    mutable std::mutex mu;
    std::vector<Event> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tunnelcore::units::fakes
