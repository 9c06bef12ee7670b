#pragma once

#include <string>
#include <string_view>

namespace desktop {

// The one way the command layer talks to the page: emits an event with a JSON payload.
// Callable from any thread; never blocks (the shell posts the event to its GUI thread), so the
// tunnel core may call it while holding its own locks.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void Emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace desktop
