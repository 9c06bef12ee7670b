#pragma once

#include <string>
#include <string_view>

namespace tunnelcore::sdk2 {

// The rule calls of the C interface, passed on to the rule facade.
void EnableRule(std::string_view text);
void DisableRule();
// A rule text that cannot even be read (a negative length): no rule set, and "rule_error".
void RefuseRuleText(const std::string& reason);

}  // namespace tunnelcore::sdk2
