#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/error.h"
#include "routerule/match_result.h"

namespace tunnelcore::rule {

using routerule::MatchResult;

// Makes `text` the active rule set. The old set is dropped first, so while the text is parsed,
// and after a failure, there is none; a failure is also announced as "rule_error".
Status EnableRule(std::string_view text);
// Drops the active rule set.
void DisableRule();
// The adapter for a host under the active rule set; ("PROXY", "PROXY") without one. Safe from
// any number of threads while the set is replaced.
MatchResult Match(const std::string& host);
// The same from one snapshot, or none while no rule set is active.
std::optional<MatchResult> MatchIfActive(const std::string& host);

}  // namespace tunnelcore::rule
