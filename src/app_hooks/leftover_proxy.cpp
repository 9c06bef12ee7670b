/*
 * At start-up, clears a system proxy left pointing at the local listener; returns false when the
 * ownership check yields nothing or false, or when unsetting fails, and logs only a real clear.
 */
#include "app_hooks/leftover_proxy.h"

#include <string>

#include "commands/own_proxy.h"
#include "commands/system_proxy_manager.h"
#include "desktop/log.h"

namespace desktop {

bool clear_leftover_proxy(std::uint16_t listener_port) {
  const auto ours = SystemProxyIsOurs(listener_port);
  if (!ours || !*ours) return false;
  if (!SystemProxyManager::safe_unset_proxy()) return false;
  DLOG_INFO(log::kApp, "已清除上次运行遗留的系统代理: {}:{}", kLocalProxyHost, listener_port);
  return true;
}

}  // namespace desktop
