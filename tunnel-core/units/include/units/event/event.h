#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tunnelcore::units::event {

// The host side of the diagnostics' events.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnUnitsEvent(const std::string& event_type, const std::string& data) = 0;
};

// The diagnostics' own bus, apart from the core's: one listener slot, delivery on the emitting
// thread under the bus lock, so the host sees one event at a time. Without a listener an event
// is dropped.
void RegisterListener(std::shared_ptr<EventListener> listener);
void TriggerEvent(std::string_view event_type, std::string_view data);

// The event types.
inline constexpr std::string_view kNodeSpeedEvent = "node_speed_event";
inline constexpr std::string_view kUnitsError = "units_error";
inline constexpr std::string_view kUnitsDebug = "units_debug";
inline constexpr std::string_view kNodeNetReachEvent = "node_net_reach_event";

}  // namespace tunnelcore::units::event
