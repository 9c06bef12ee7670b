#pragma once

#include <string>

#include "commands/command_bodies.h"

namespace desktop {

// The core's node latency test and network reachability test on the page's JSON text; the answer
// is the core's reply text (its parse error for input it cannot read). The diagnostics callback
// is registered with the core once per process, at the first of either. Each node's result
// reaches the page as "units-event" before the answer.
CommandResult node_speed_test(const std::string& json_str);
CommandResult net_reach_test(const std::string& json_str);

}  // namespace desktop
