#include "sdk2/tunnel/event/event.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace tunnelcore::event {
namespace {

// The buses whose listener runs on this thread right now. The bus lock is held for the whole
// delivery, so a bus found here is locked by this very thread.
thread_local std::vector<const EventBus*> delivering;

bool DeliveringHere(const EventBus* bus) {
  return std::find(delivering.begin(), delivering.end(), bus) != delivering.end();
}

}  // namespace

void EventBus::RegisterListener(std::shared_ptr<EventListener> listener) {
  // From inside a delivery of this bus the lock is already ours; waiting for it would hang.
  if (DeliveringHere(this)) {
    listener_ = std::move(listener);
    return;
  }
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

// The forced unwind's handler binds no object; UndefinedBehaviorSanitizer would take that for a
// null reference.
__attribute__((no_sanitize("null"))) void EventBus::TriggerEvent(std::string_view event_type,
                                                                 std::string_view data) {
  if (DeliveringHere(this)) {
    std::fprintf(stderr, "event dropped: emitted from inside its own listener: [%.*s] %.*s\n",
                 static_cast<int>(event_type.size()), event_type.data(),
                 static_cast<int>(data.size()), data.data());
    return;
  }
  std::lock_guard lock(mu_);
  if (!listener_) return;
  // Held for the call, so a listener that replaces itself is not destroyed while it runs.
  const std::shared_ptr<EventListener> listener = listener_;
  const std::string type(event_type);
  const std::string text(data);
  delivering.push_back(this);
  // Popped on every way out, the thread's own end (pthread_exit in a listener) included.
  struct Delivered {
    ~Delivered() { delivering.pop_back(); }
  } delivered;
  // A failing listener must not take the emitter down with it.
  try {
    listener->OnEvent(type, text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event listener failed on [%s]: %s\n", type.c_str(), e.what());
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit, cancellation); swallowing that aborts the process.
    throw;
  } catch (...) {
    std::fprintf(stderr, "event listener failed on [%s]\n", type.c_str());
  }
}

EventBus& CoreBus() {
  static EventBus bus;
  return bus;
}

void RegisterListener(std::shared_ptr<EventListener> listener) {
  CoreBus().RegisterListener(std::move(listener));
}

void TriggerEvent(std::string_view event_type, std::string_view data) {
  CoreBus().TriggerEvent(event_type, data);
}

}  // namespace tunnelcore::event
