/*
 * Sets, clears and reads the per-user system proxy through sysproxy. Each library error becomes a
 * prefixed text that Fail also logs. A successful set or unset updates SYSTEM_PROXY_ENABLED, but
 * only after the system call has succeeded.
 */
#include "commands/system_proxy_manager.h"

#include "desktop/log.h"
#include "sysproxy/sysproxy.h"

namespace desktop {
namespace {

constexpr std::string_view kBypass = "localhost;127.*";

std::string Fail(std::string_view prefix, const sysproxy::Error& error) {
  std::string text = std::string(prefix) + sysproxy::DebugForm(error);
  DLOG_ERROR(log::kSysproxy, "{}", text);
  return text;
}

}  // namespace

std::expected<void, std::string> SystemProxyManager::safe_set_proxy(std::string_view host,
                                                                    std::uint16_t port) {
  // The final true turns the proxy on, with kBypass as the bypass list.
  sysproxy::Sysproxy proxy{std::string(host), std::string(kBypass), port, true};
  if (auto done = proxy.set_system_proxy(); !done) {
    return std::unexpected(Fail("设置系统代理失败: ", done.error()));
  }
  // The flag changes only after the system has accepted the setting, so a failed call leaves it as
  // it was.
  SYSTEM_PROXY_ENABLED.store(true);
  DLOG_INFO(log::kSysproxy, "系统代理设置成功: {}:{}", host, port);
  return {};
}

std::expected<void, std::string> SystemProxyManager::safe_unset_proxy() {
  // Turning the proxy off needs no host, bypass list or port, so an empty, disabled entry is
  // written.
  sysproxy::Sysproxy direct{"", "", 0, false};
  if (auto done = direct.set_system_proxy(); !done) {
    return std::unexpected(Fail("取消系统代理失败: ", done.error()));
  }
  SYSTEM_PROXY_ENABLED.store(false);
  DLOG_INFO(log::kSysproxy, "系统代理已取消");
  return {};
}

bool SystemProxyManager::is_proxy_enabled() { return SYSTEM_PROXY_ENABLED.load(); }

std::expected<std::optional<std::string>, std::string> SystemProxyManager::get_proxy_config() {
  auto current = sysproxy::Sysproxy::get_system_proxy();
  if (!current) return std::unexpected(Fail("获取系统代理配置失败: ", current.error()));
  if (!current->enable) return std::nullopt;
  return current->host + ":" + std::to_string(current->port);
}

}  // namespace desktop
