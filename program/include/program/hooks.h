#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_handle.h"
#include "desktop/command_dispatcher.h"

namespace shell {
class Shell;
}

namespace startup {

// The named points where the rest of the desktop application plugs into start-up. Every one
// has a harmless default, so start-up runs with any subset filled in.
struct StartupHooks {
  // First of all, before any thread exists: takes the console signals, so one that comes while
  // the program starts waits for the watcher (setup step 6) instead of ending the process
  // without its exit.
  std::function<void()> register_console_signals;
  // After the application object exists and before the log opens: an exit code means another
  // instance runs (0: it has been handed `args` and `cwd`); this process then ends with that
  // code without touching the running instance's log.
  std::function<std::optional<int>(const std::vector<std::string>& args, const std::string& cwd)>
      single_instance;
  // The application commands; given the shell's event handle.
  std::function<std::unique_ptr<desktop::CommandDispatcher>(
      std::shared_ptr<desktop::AppHandle> app)>
      make_dispatcher;
  // Setup step 3: the tray icon and menu, close-to-tray and the window hooks.
  std::function<std::expected<void, std::string>(shell::Shell& shell)> build_tray;
  // Setup step 4: keeps the handle for the command layer (APP_HANDLE).
  std::function<void(std::shared_ptr<desktop::AppHandle> app)> store_app_handle;
  // Right after step 4's line, which is the first line of every start: clears a system proxy
  // that a killed run left on our listener, before the page's first requests follow it.
  std::function<void()> clear_leftover_proxy;
  // Setup step 5: loads the edge address cache.
  std::function<std::expected<void, std::string>(desktop::AppHandle& app)> init_edge_cache;
  // Setup step 6: the console-signal watcher, started as a task that nobody waits for; it
  // handles what register_console_signals took, also signals that came before it ran.
  std::function<void()> watch_console_signals;
  // Start-up step 8: the body of the detached Ctrl+C thread.
  std::function<void()> watch_ctrl_c;
  // The event loop ended with `code`; the result is the process's exit code (the orderly exit
  // may end the process itself instead).
  std::function<int(int code)> on_loop_exit;
};

// The hooks of this build: the command table, the tray, the exit routine and the edge cache
// where their code is present.
StartupHooks DefaultStartupHooks();

}  // namespace startup
