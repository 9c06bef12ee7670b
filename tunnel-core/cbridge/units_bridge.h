#pragma once

#include <memory>
#include <string>

#include "units/event/event.h"

namespace tunnelcore::cbridge {

// The diagnostics' side of the C interface: from the JSON text the host passes to the text it
// gets back.
void RegisterUnitsListener(std::shared_ptr<units::event::EventListener> listener);
std::string NodeSpeedTestText(const std::string& nodes_json);
std::string NetReachTestText(const std::string& nodes_json);

}  // namespace tunnelcore::cbridge
