#include "app_hooks/exit.h"

#include <unistd.h>

#include <mutex>

#include "commands/core_functions.h"
#include "commands/own_proxy.h"
#include "commands/system_proxy_manager.h"
#include "desktop/log.h"
#include "sysproxy/sysproxy.h"

namespace desktop {
namespace {

std::mutex hooks_mutex;
ExitHooks exit_hooks;

ExitHooks Hooks() {
  std::lock_guard lock(hooks_mutex);
  return exit_hooks;
}

}  // namespace

void SetExitHooks(ExitHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  exit_hooks = std::move(hooks);
}

void handle_exit() {
  {
    auto started = CLEANUP_STARTED.Lock();
    if (*started) {
      DLOG_INFO(log::kApp, "清理已在进行中，跳过重复清理");
      return;
    }
    *started = true;
  }
  // Only a system proxy on our listener is ours to clear: a proxy the user set stays, as it does
  // at start-up and at every stop.
  if (const auto ours = SystemProxyIsOurs(OwnListenerPort(*Core())); !ours) {
    DLOG_ERROR(log::kApp, "清理系统代理失败: {}", ours.error());
  } else if (*ours) {
    if (auto cleared = SystemProxyManager::safe_unset_proxy(); !cleared) {
      DLOG_ERROR(log::kApp, "清理系统代理失败: {}", cleared.error());
    }
  }
  // Ending at once from here would race the web engine's own threads and drop what the page
  // stored in its last seconds, so the writes are flushed first and the process then ends
  // without running destructors. The line is the log's last all the same: what other threads
  // (an edge address test, say) log during the flush is dropped.
  DLOG_CLOSING_INFO(log::kApp, "清理完成，退出应用");

  ExitHooks hooks = Hooks();
  sysproxy::FlushWrites();
  if (hooks.flush) hooks.flush();
  if (hooks.terminate) {
    hooks.terminate(0);
    return;
  }
  _exit(0);
}

}  // namespace desktop
