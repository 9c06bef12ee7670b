#include "sdk2/rule_bridge.h"

#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::sdk2 {

// The rule facade joins here once the rule engine is part of the core.
void EnableRule(std::string_view) {}
void DisableRule() {}

void RefuseRuleText(const std::string& reason) {
  DisableRule();
  event::TriggerEvent("rule_error", reason);
}

}  // namespace tunnelcore::sdk2
