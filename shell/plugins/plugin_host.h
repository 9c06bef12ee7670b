#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "event_listeners.h"
#include "fs_plugin.h"
#include "global_shortcuts.h"
#include "os_info.h"
#include "plugin.h"

namespace shell {

// Answers "plugin:<plugin>|<command>" calls: each is checked against the capability first, and
// only the commands the page uses exist.
class PluginHost {
 public:
  struct Deps {
    const app::Context* context = nullptr;
    EventListeners* listeners = nullptr;
    GlobalShortcuts* shortcuts = nullptr;
    OsInfo os;
    // False when the desktop could not open the link.
    std::function<bool(const std::string& url)> launcher;
    std::function<void(int code)> exit_loop;
    std::function<bool(const std::filesystem::path& temp)> fs_before_rename;
  };

  explicit PluginHost(Deps deps);

  static bool IsPluginCommand(std::string_view name) { return name.starts_with("plugin:"); }

  PluginResult Call(const std::string& name, std::string_view args_json);

 private:
  PluginResult Dispatch(const std::string& plugin, const std::string& command,
                        const std::string& name, const nlohmann::json& args);

  Deps deps_;
  FsPlugin fs_;
};

}  // namespace shell
