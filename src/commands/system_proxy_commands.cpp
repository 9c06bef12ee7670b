/*
 * Exposes SystemProxyManager's operations as page commands: a success with no value answers null,
 * and a failure passes the manager's text through as the rejection.
 */
#include "commands/system_proxy_commands.h"

#include "commands/system_proxy_manager.h"

namespace desktop {

CommandResult set_system_proxy(const std::string& host, std::uint16_t port) {
  auto set = SystemProxyManager::safe_set_proxy(host, port);
  if (!set) return std::unexpected(set.error());
  return nullptr;
}

CommandResult unset_system_proxy() {
  auto unset = SystemProxyManager::safe_unset_proxy();
  if (!unset) return std::unexpected(unset.error());
  return nullptr;
}

// This is the recorded flag, not the system's current setting.
CommandResult get_system_proxy_status() { return SystemProxyManager::is_proxy_enabled(); }

CommandResult get_system_proxy_config() {
  auto config = SystemProxyManager::get_proxy_config();
  if (!config) return std::unexpected(config.error());
  // A system proxy that is off answers null, not an empty string.
  if (!*config) return nullptr;
  return **config;
}

}  // namespace desktop
