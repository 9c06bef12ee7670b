/*
 * Keeps the process-wide set of core entry points in an atomically swapped shared_ptr. Core()
 * returns a snapshot that stays valid while a caller holds it, even if the set is replaced
 * meanwhile. ReplaceCoreFunctions installs a new set and returns a copy of the old one. A
 * default-built set fills only the two port queries and the reply release.
 */
#include "commands/core_functions.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "sdk2/core_services.h"

namespace desktop {
namespace {

std::uint16_t ListenerPort() { return tunnelcore::sdk2::LocalProxyPort(); }
std::uint16_t ConfiguredPort() { return tunnelcore::sdk2::ConfiguredLocalProxyPort(); }
// Releases replies with std::free, so the core's replies must come from malloc.
void Release(void* reply) { std::free(reply); }

// The function-local static is created on first use and starts with a default-built set.
std::atomic<std::shared_ptr<const CoreFunctions>>& Current() {
  static std::atomic<std::shared_ptr<const CoreFunctions>> current{
      std::make_shared<const CoreFunctions>()};
  return current;
}

}  // namespace

CoreFunctions::CoreFunctions()
    : local_proxy_port(&ListenerPort),
      configured_local_proxy_port(&ConfiguredPort),
      release_reply(&Release) {}

std::shared_ptr<const CoreFunctions> Core() { return Current().load(); }

CoreFunctions ReplaceCoreFunctions(CoreFunctions functions) {
  auto previous = Current().exchange(std::make_shared<const CoreFunctions>(std::move(functions)));
  return *previous;
}

}  // namespace desktop
