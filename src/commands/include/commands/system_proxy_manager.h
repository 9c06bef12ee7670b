#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// True after this process last turned the system proxy on successfully, false after it last
// turned it off. It records what we did, not what the system holds.
inline std::atomic<bool> SYSTEM_PROXY_ENABLED{false};

// The per-user system proxy as the rest of the application sees it. Every operation may be
// called from any thread; calls are not serialised (the last write to reach the system wins).
// Failures are logged at Error (target "proxy_client_lib::sysproxy") and returned as the same
// text.
class SystemProxyManager {
 public:
  // Points the system at host:port with the bypass list "localhost;127.*".
  // Error: "设置系统代理失败: " + the error's debug form.
  static std::expected<void, std::string> safe_set_proxy(std::string_view host, std::uint16_t port);
  // Leaves the connection direct. Error: "取消系统代理失败: " + the error's debug form.
  static std::expected<void, std::string> safe_unset_proxy();
  // SYSTEM_PROXY_ENABLED; no system call.
  static bool is_proxy_enabled();
  // "host:port" when the system proxy is on, nothing when off.
  // Error: "获取系统代理配置失败: " + the error's debug form.
  static std::expected<std::optional<std::string>, std::string> get_proxy_config();
};

}  // namespace desktop
