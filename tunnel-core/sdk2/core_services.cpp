#include "sdk2/core_services.h"

#include "sdk2/fakedns/fakedns.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/rule/rule.h"

namespace tunnelcore::sdk2 {
namespace {

proxy::RouteDecision RouteByRules(const std::string& host) {
  auto match = rule::MatchIfActive(host);
  if (!match) return proxy::NoRuleSet(host);
  return {match->adapter, match->description, true};
}

}  // namespace

void StartCoreServices() {
  // Failures of either step are announced as events by the step itself.
  auto relay = fakedns::NewFakeDNSServer();
  (void)relay->Start();
  proxy::ProxyOptions options;
  options.route = RouteByRules;
  proxy::StartProxy(std::move(options));
}

}  // namespace tunnelcore::sdk2
