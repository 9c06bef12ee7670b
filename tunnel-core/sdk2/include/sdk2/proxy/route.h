#pragma once

#include <functional>
#include <string>

namespace tunnelcore::proxy {

// What the rule set says about one target host.
struct RouteDecision {
  std::string adapter;      // "DIRECT" (exactly) goes direct, every other name into the tunnel
  std::string description;  // the matched rule, for the log
  bool rule_set_active = false;
};

// Consulted once per connection; runs on many connection tasks at once.
using RouteFunction = std::function<RouteDecision(const std::string& host)>;

// The answer while no rule set is active: everything goes through the tunnel.
inline RouteDecision NoRuleSet(const std::string& /*host*/) { return {"PROXY", "PROXY", false}; }

}  // namespace tunnelcore::proxy
