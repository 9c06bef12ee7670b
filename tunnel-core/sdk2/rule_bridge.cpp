#include "sdk2/rule_bridge.h"

#include "rule/rule.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::sdk2 {

// The error is dropped: a text that does not parse has already been announced as "rule_error".
void EnableRule(std::string_view text) { (void)rule::EnableRule(text); }
void DisableRule() { rule::DisableRule(); }

void RefuseRuleText(const std::string& reason) {
  rule::DisableRule();
  event::TriggerEvent("rule_error", reason);
}

}  // namespace tunnelcore::sdk2
