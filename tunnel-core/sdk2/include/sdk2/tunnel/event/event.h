#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tunnelcore::event {

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnEvent(const std::string& event_type, const std::string& data) = 0;
};

// One listener slot; delivery is synchronous on the emitting thread, under the bus lock, so at
// most one OnEvent runs at a time. An event emitted from inside the listener (which would wait
// on the lock it runs under) is dropped with a line on standard error; a registration from
// inside the listener replaces it at once.
class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  void RegisterListener(std::shared_ptr<EventListener> listener);
  void TriggerEvent(std::string_view event_type, std::string_view data);

 private:
  std::mutex mu_;
  std::shared_ptr<EventListener> listener_;
};

// The core's event bus.
EventBus& CoreBus();
void RegisterListener(std::shared_ptr<EventListener> listener);
void TriggerEvent(std::string_view event_type, std::string_view data);

}  // namespace tunnelcore::event
