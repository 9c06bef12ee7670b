#include "sdk2/rule/rule.h"

#include <atomic>
#include <memory>

#include "routerule/provider.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::rule {
namespace {

using ProviderRef = std::shared_ptr<const routerule::RuleProvider>;

// The active rule set; every reader takes one snapshot per use.
std::atomic<ProviderRef>& RuleProvider() {
  static std::atomic<ProviderRef> provider;
  return provider;
}

}  // namespace

Status EnableRule(std::string_view text) {
  RuleProvider().store(nullptr);
  auto provider = routerule::NewRuleProvider(text);
  if (!provider) {
    event::TriggerEvent("rule_error", "Failed to create rule provider: " + provider.error().Text());
    return std::unexpected(provider.error());
  }
  RuleProvider().store(ProviderRef(std::move(*provider)));
  return Ok();
}

void DisableRule() { RuleProvider().store(nullptr); }

MatchResult Match(const std::string& host) {
  ProviderRef snapshot = RuleProvider().load();
  if (!snapshot) return {"PROXY", "PROXY"};
  return snapshot->Match(host);
}

std::optional<MatchResult> MatchIfActive(const std::string& host) {
  ProviderRef snapshot = RuleProvider().load();
  if (!snapshot) return std::nullopt;
  return snapshot->Match(host);
}

}  // namespace tunnelcore::rule
