#include "rule.h"

#include <memory>
#include <mutex>

#include "routerule/provider.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::rule {
namespace {

using ProviderRef = std::shared_ptr<const routerule::RuleProvider>;

// The active rule set; every reader takes one snapshot per use. The lock covers only the copy of
// the reference (libstdc++ 12's std::atomic<std::shared_ptr> is not understood by
// ThreadSanitizer), and a replaced set is freed after the lock is released.
class ProviderSlot {
 public:
  ProviderRef load() const {
    std::lock_guard lock(mu_);
    return provider_;
  }
  void store(ProviderRef next) {
    {
      std::lock_guard lock(mu_);
      provider_.swap(next);
    }
  }

 private:
  mutable std::mutex mu_;
  ProviderRef provider_;
};

ProviderSlot& RuleProvider() {
  static ProviderSlot slot;
  return slot;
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
