/*
 * Builds the startup hooks this build provides. Each hook is filled only when its library is
 * compiled in, per the build's feature flags. Hooks left unset keep their default-constructed
 * value.
 */
#include "startup/hooks.h"

#if VELKORA_HAVE_COMMANDS
#include "command_bodies.h"
#include "dispatcher.h"
#include "state.h"
#endif
#if VELKORA_HAVE_CLOUDFLARE_IP
#include "cloudflare_ip/commands.h"
#endif

namespace startup {

StartupHooks DefaultStartupHooks() {
  StartupHooks hooks;
#if VELKORA_HAVE_COMMANDS
  // Each call builds a new dispatcher bound to the given app handle, with the default command
  // bodies and a fresh proxy state.
  hooks.make_dispatcher = [](std::shared_ptr<desktop::AppHandle> app) {
    desktop::DispatcherOptions options;
    options.bodies = desktop::DefaultCommandBodies();
    options.app = std::move(app);
    options.proxy_state = desktop::ProxyState{};
    return std::make_unique<desktop::Dispatcher>(std::move(options));
  };
  hooks.store_app_handle = [](std::shared_ptr<desktop::AppHandle> app) {
    desktop::APP_HANDLE.Store(std::move(app));
  };
#endif
#if VELKORA_HAVE_CLOUDFLARE_IP
  hooks.init_edge_cache = [](desktop::AppHandle& app) { return cloudflare_ip::init(&app); };
#endif
  // Single instance, tray, console signals, Ctrl+C and the orderly exit: filled in with their
  // code (src/lib/app_hooks).
  return hooks;
}

}  // namespace startup
