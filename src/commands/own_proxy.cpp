#include "commands/own_proxy.h"

#include <fmt/format.h>

#include "commands/system_proxy_manager.h"

namespace desktop {

std::uint16_t OwnListenerPort(const CoreFunctions& core) {
  const std::uint16_t listening = core.local_proxy_port();
  // Zero means nothing listens yet, so the configured port is used.
  return listening != 0 ? listening : core.configured_local_proxy_port();
}

std::expected<bool, std::string> SystemProxyIsOurs(std::uint16_t port) {
  const auto current = SystemProxyManager::get_proxy_config();
  if (!current) return std::unexpected(current.error());
  return *current && **current == fmt::format("{}:{}", kLocalProxyHost, port);
}

}  // namespace desktop
