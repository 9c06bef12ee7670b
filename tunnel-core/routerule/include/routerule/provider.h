#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/error.h"
#include "routerule/match_result.h"
#include "routerule/resolver.h"
#include "routerule/rule/rule.h"
#include "routerule/rule_index.h"

namespace tunnelcore::routerule {

namespace mmdb {
class Reader;
}

// What a provider asks besides its text; the defaults are the system resolver and the embedded
// country database.
struct ProviderOptions {
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<const mmdb::Reader> countries;
  std::chrono::milliseconds resolve_budget{1000};  // one deadline for every lookup of a request
};

// One loaded rule text. It never changes after loading, so many connections may match at once.
class RuleProvider {
 public:
  explicit RuleProvider(std::string config_bytes, ProviderOptions options = {});

  // Fills the rules from the text; the first bad line fails the whole load.
  Status LoadRules();

  // The adapter for a target (a host, or host ":" port) and the description of the decision.
  MatchResult MatchNetworkRequest(std::string_view target) const;
  MatchResult Match(std::string_view host) const { return MatchNetworkRequest(host); }
  // The same decision by testing every rule in turn; the reference the index is checked against.
  MatchResult MatchLinear(std::string_view target) const;

  const std::vector<rule::RulePtr>& Rules() const { return parsed_rules_; }

 private:
  struct Request;
  Request Prepare(std::string_view target) const;
  // Resolves the host before a GEOIP rule; a decision when the lookup ends the match.
  std::optional<MatchResult> Resolve(Request& request) const;

  std::string config_bytes_;
  std::vector<rule::RulePtr> parsed_rules_;
  ProviderOptions options_;
  std::unique_ptr<RuleIndex> index_;
};

// A provider holding the text, loaded; "failed to load rules: <cause>" when a line is bad.
Result<std::unique_ptr<RuleProvider>> NewRuleProvider(std::string_view config_bytes,
                                                      ProviderOptions options = {});

}  // namespace tunnelcore::routerule
