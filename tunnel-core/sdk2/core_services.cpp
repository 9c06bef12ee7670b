/*
 * Starts the fake DNS relay and then the local proxy, giving the proxy a routing callback that
 * asks the active rule set for an adapter per host. A test port override is kept in an atomic; it
 * is read when the proxy starts and by ConfiguredLocalProxyPort, so it has to be set before
 * StartCoreServices runs.
 */
#include "sdk2/core_services.h"

#include <atomic>

#include "rule/rule.h"
#include "sdk2/fakedns/fakedns.h"
#include "sdk2/proxy/proxy.h"

namespace tunnelcore::sdk2 {
namespace {

proxy::RouteDecision RouteByRules(const std::string& host) {
  auto match = rule::MatchIfActive(host);
  // With no active rule set, the proxy's own decision for that case is used.
  if (!match) return proxy::NoRuleSet(host);
  return {match->adapter, match->description, true};
}

// Below 0: the standard port.
std::atomic<int> port_for_testing{-1};

}  // namespace

void StartCoreServices() {
  // Failures of either step are announced as events by the step itself.
  auto relay = fakedns::NewFakeDNSServer();
  (void)relay->Start();
  proxy::ProxyOptions options;
  options.route = RouteByRules;
  if (const int port = port_for_testing.load(); port >= 0)
    options.port = static_cast<std::uint16_t>(port);
  proxy::StartProxy(std::move(options));
}

void SetLocalProxyPortForTesting(std::optional<std::uint16_t> port) {
  port_for_testing.store(port ? *port : -1);
}

std::uint16_t LocalProxyPort() { return proxy::ListenerPort(); }

std::uint16_t ConfiguredLocalProxyPort() {
  if (const int port = port_for_testing.load(); port >= 0) return static_cast<std::uint16_t>(port);
  return proxy::ProxyOptions{}.port;
}

}  // namespace tunnelcore::sdk2
