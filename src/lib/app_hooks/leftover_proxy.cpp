#include "leftover_proxy.h"

#include <string>

#include "desktop/log.h"
#include "sysproxy/system_proxy_manager.h"

namespace desktop {

bool clear_leftover_proxy(std::uint16_t listener_port) {
  auto current = SystemProxyManager::get_proxy_config();
  if (!current || !*current) return false;
  std::string ours = "127.0.0.1:" + std::to_string(listener_port);
  if (**current != ours) return false;
  if (!SystemProxyManager::safe_unset_proxy()) return false;
  DLOG_INFO(log::kApp, "已清除上次运行遗留的系统代理: {}", ours);
  return true;
}

}  // namespace desktop
