#pragma once

#include <span>
#include <string_view>

#include "pkg/error.h"
#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::mmdb {
class Reader;
}

namespace tunnelcore::routerule::rule {

// Makes the rule of one line from its fields. Errors: "payload error" for a payload its kind
// cannot read, "unsupported rule type <keyword>" for any other keyword. `countries` is the country
// database GEOIP rules ask (none: the embedded one).
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view adapter,
                          std::span<const std::string_view> params,
                          const mmdb::Reader* countries = nullptr);

// Whether the parameters hold "no-resolve" (exact).
bool HasNoResolve(std::span<const std::string_view> params);

}  // namespace tunnelcore::routerule::rule
