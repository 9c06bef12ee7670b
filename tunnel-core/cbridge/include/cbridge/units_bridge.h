#pragma once

#include <memory>
#include <string>
#include <vector>

#include "units/event/event.h"
#include "units/netreach/netreach.h"

namespace tunnelcore::cbridge {

// Where the C interface's diagnostics reach out to: the reachability check's host and resolver,
// and the roots trusted besides the system's when a node is probed.
struct DiagnosticsSettings {
  units::netreach::NetReachSettings reach = units::netreach::DefaultNetReachSettings();
  std::vector<std::string> extra_root_pems;
};

// Replaces the settings NodeSpeedTest and NetReachTest use from their next call on (tests point
// them at loopback); returns the previous ones. A test already running keeps what it started with.
DiagnosticsSettings ReplaceDiagnosticsSettings(DiagnosticsSettings settings);

// The diagnostics' side of the C interface: from the JSON text the host passes to the text it
// gets back.
void RegisterUnitsListener(std::shared_ptr<units::event::EventListener> listener);
std::string NodeSpeedTestText(const std::string& nodes_json);
std::string NetReachTestText(const std::string& nodes_json);

}  // namespace tunnelcore::cbridge
