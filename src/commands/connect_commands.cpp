#include "commands/connect_commands.h"

#include <cstdint>
#include <mutex>

#include "c_string.h"
#include "commands/core_events.h"
#include "commands/core_functions.h"
#include "commands/own_proxy.h"
#include "commands/rule_commands.h"
#include "commands/state.h"
#include "commands/system_proxy_manager.h"
#include "desktop/log.h"
#include "server_text.h"
#include "token_preview.h"

namespace desktop {
namespace {

constexpr std::string_view kCancelled = "启动已取消: 连接已被停止或被新的连接取代";

// Lock order: the connection lock, then INIT_CALLED, then APP_HANDLE (the callbacks take only
// the last). Held by every connection step except StartTunnel's tries of the servers.
std::mutex connection_mu;
// Advanced by every start and stop while holding connection_mu; a start acts on its outcome only
// while its own generation is still the newest.
std::uint64_t connection_generation = 0;

void StoreStatus(ProxyStatus status, std::string_view line) {
  PROXY_STATUS.Store(status);
  DLOG_INFO(log::kApp, "{}", line);
}

void InitOnce(const CoreFunctions& core) {
  auto init = INIT_CALLED.Lock();
  if (*init) {
    DLOG_INFO(log::kApp, "已经初始化过，跳过重复初始化");
    return;
  }
  DLOG_INFO(log::kApp, "正在初始化...");
  DLOG_INFO(log::kApp, "设置事件回调函数...");
  core.set_event_callback(&event_callback);
  core.init();
  *init = true;
  DLOG_INFO(log::kApp, "初始化完成");
}

// The core stopped the previous tunnel when this start entered it, so a system proxy that an
// earlier start pointed at the listener would now refuse every request.
// Clears the system proxy only while it points at our listener: any other setting is the
// user's, and the page stops at every start.
void ClearOwnProxy(const CoreFunctions& core) {
  const auto ours = SystemProxyIsOurs(OwnListenerPort(core));
  if (!ours) {
    DLOG_ERROR(log::kApp, "取消系统代理失败: {}", ours.error());
    return;
  }
  if (!*ours) return;
  if (auto unset = SystemProxyManager::safe_unset_proxy(); unset) {
    DLOG_INFO(log::kApp, "系统代理已取消");
  } else {
    DLOG_ERROR(log::kApp, "取消系统代理失败: {}", unset.error());
  }
}

CommandResult Failed(std::string text) {
  PROXY_STATUS.Store(ProxyStatus::NotConnected);
  return std::unexpected(std::move(text));
}

}  // namespace

CommandResult start_proxy(const ProxyConfig& config, const ProxyState&) {
  const auto core = Core();
  std::unique_lock connection(connection_mu);
  const std::uint64_t mine = ++connection_generation;
  StoreStatus(ProxyStatus::Connecting, "代理状态设置为：连接中");
  InitOnce(*core);

  // A listener that could not be opened (its port taken) would send the system proxy to
  // whatever holds that port.
  const std::uint16_t port = core->local_proxy_port();
  if (port == 0) {
    const std::string text = fmt::format("本地代理未启动: {}:{} 不可用", kLocalProxyHost,
                                         core->configured_local_proxy_port());
    DLOG_ERROR(log::kApp, "{}", text);
    return Failed(text);
  }

  if (!config.rule) {
    if (auto done = disable_route_rule(); !done) return Failed(done.error());
  } else if (auto done = enable_route_rule(*config.rule); !done) {
    return Failed(done.error());
  }

  const std::string server = ServerTextFromConfig(config.server.value_or(""));
  DLOG_INFO(log::kApp, "准备启动隧道:");
  DLOG_INFO(log::kApp, "  服务器URL: {}", server);
  const std::string token = config.token.value_or("");
  DLOG_INFO(log::kApp, "  Token: {}", TokenPreview(token));

  auto server_copy = MakeCString(server);
  if (!server_copy) return Failed(CStringFailure(server_copy.error()));
  auto token_copy = MakeCString(token);
  if (!token_copy) return Failed(CStringFailure(token_copy.error()));
  DLOG_INFO(log::kApp, "C字符串指针:");
  DLOG_INFO(log::kApp, "  服务器URL指针: {}", fmt::ptr(server_copy->c_str()));
  DLOG_INFO(log::kApp, "  Token指针: {}", fmt::ptr(token_copy->c_str()));
  DLOG_INFO(log::kApp, "正在调用 StartTunnel...");

  int result = 0;
  bool connected = false;
  {
    // A stop, or a newer start, must be able to overtake the attempt while the core tries the
    // servers, but not before the core has taken this start's place among the starts and stops:
    // a newer command that reached the core first would otherwise be undone by this older one
    // (its tunnel stopped, or a tunnel started after a stop). The core says so on this thread.
    ConnectAttemptMark attempt([&connection] { connection.unlock(); });
    result = core->start_tunnel(server_copy->data(), token_copy->data());
    connected = attempt.connected();
  }
  DLOG_INFO(log::kApp, "StartTunnel 返回结果: {}", result);
  if (!connection.owns_lock()) connection.lock();
  if (mine != connection_generation) {
    DLOG_INFO(log::kApp, "连接已被取消，跳过系统代理设置");
    return std::unexpected(std::string(kCancelled));
  }
  if (result != 0) {
    DLOG_ERROR(log::kApp, "启动隧道失败，错误代码: {}", result);
    StoreStatus(ProxyStatus::NotConnected, "代理状态设置为：未连接（启动失败）");
    ClearOwnProxy(*core);
    return std::unexpected(fmt::format("启动隧道失败，错误代码: {}", result));
  }
  // Every server failed: a system proxy on a listener without a tunnel would refuse every
  // request, direct ones too.
  if (!connected) {
    PROXY_STATUS.Store(ProxyStatus::NotConnected);
    DLOG_INFO(log::kApp, "未连接到任何服务器，未设置系统代理");
    ClearOwnProxy(*core);
    return nullptr;
  }
  StoreStatus(ProxyStatus::Connected, "代理状态设置为：已连接");
  if (auto set = SystemProxyManager::safe_set_proxy(kLocalProxyHost, port); set) {
    DLOG_INFO(log::kApp, "系统代理已设置到 {}:{} (HTTP)", kLocalProxyHost, port);
  } else {
    DLOG_ERROR(log::kApp, "设置系统代理失败: {}", set.error());
  }
  return nullptr;
}

CommandResult stop_proxy(const ProxyState&) {
  const auto core = Core();
  std::lock_guard connection(connection_mu);
  ++connection_generation;
  StoreStatus(ProxyStatus::Disconnecting, "代理状态设置为：断开连接中");
  core->stop_tunnel();
  DLOG_INFO(log::kApp, "停止规则");
  (void)disable_route_rule();
  StoreStatus(ProxyStatus::NotConnected, "代理状态设置为：未连接");
  ClearOwnProxy(*core);
  return nullptr;
}

CommandResult check_proxy_status(const ProxyState&) {
  return PROXY_STATUS.Load() == ProxyStatus::Connected;
}

CommandResult get_connect_status() { return ProxyStatusNumber(PROXY_STATUS.Load()); }

CommandResult get_proxy_status_info() { return std::string(ProxyStatusText(PROXY_STATUS.Load())); }

}  // namespace desktop
