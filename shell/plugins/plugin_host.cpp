/*
 * Routes the page's "plugin:<name>|<command>" calls. Call splits the name, asks the capability
 * whether that plugin and command are allowed, and parses the arguments. Dispatch then answers
 * from the context, OS info, listeners, fs plugin, launcher, loop exit or shortcuts held in Deps.
 * A name without "|" or refused by the capability gets "not allowed", and an allowed but unhandled
 * command gets "not found".
 */
#include "plugin_host.h"

#include <QtGlobal>
#include <algorithm>
#include <cctype>

#include "app_dirs.h"
#include "base/ascii.h"
#include "json_args.h"

namespace shell {
namespace {}  // namespace

PluginHost::PluginHost(Deps deps)
    : deps_(std::move(deps)),
      fs_(FsPlugin::Options{
          .allowed_dirs =
              [cap = &deps_.context->capability] {
                const auto* fs = cap->Plugin("fs");
                return fs ? ScopeDirs(fs->scope) : std::vector<std::filesystem::path>{};
              },
          .before_rename = deps_.fs_before_rename,
      }) {}

PluginResult PluginHost::Call(const std::string& name, std::string_view args_json) {
  // The seven-character "plugin:" prefix is dropped: "plugin:fs|exists" gives plugin "fs" and
  // command "exists".
  const std::string_view rest = std::string_view(name).substr(std::string_view("plugin:").size());
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    return std::unexpected(name + " not allowed");
  }
  const std::string plugin(rest.substr(0, bar));
  const std::string command(rest.substr(bar + 1));
  // The capability is checked before the arguments are parsed, so a refused call never has them
  // read.
  if (!deps_.context->capability.Allows(plugin, command)) {
    return std::unexpected(name + " not allowed");
  }
  // Empty argument text counts as an empty object.
  auto args = ParseArgs(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) {
    return std::unexpected(name + ": " + args.error());
  }
  return Dispatch(plugin, command, name, *args);
}

PluginResult PluginHost::Dispatch(const std::string& plugin, const std::string& command,
                                  const std::string& name, const nlohmann::json& args) {
  const app::Context& ctx = *deps_.context;
  if (plugin == "app") {
    if (command == "version") return ctx.version;
    if (command == "name") return ctx.product_name;
    if (command == "identifier") return ctx.identifier;
    if (command == "shell_version") return std::string(qVersion());
  } else if (plugin == "event") {
    // "event" is required before the command is looked at, so any event command lacking it reports
    // the missing argument.
    auto event = TextArg(args, "event");
    if (!event) return std::unexpected(event.error());
    if (command == "listen") {
      auto id = deps_.listeners->Listen(*event);
      if (!id) return std::unexpected(id.error());
      return *id;
    }
    if (command == "unlisten") {
      auto id = args.find("id");
      // The id must be a non-negative JSON integer, as Listen returns; a fraction or a negative
      // number is refused.
      if (id == args.end() || !id->is_number_unsigned()) {
        return std::unexpected(std::string("argument `id` must be a listener id"));
      }
      deps_.listeners->Unlisten(*event, id->get<std::uint64_t>());
      return nullptr;
    }
  } else if (plugin == "path") {
    if (command == "resolve_directory") {
      auto dir_name = TextArg(args, "directory");
      if (!dir_name) return std::unexpected(dir_name.error());
      auto dir = AppDirByName(*dir_name);
      if (!dir) return std::unexpected(dir.error());
      return dir->string();
    }
  } else if (plugin == "fs") {
    // The fs plugin answers unknown commands with its own "not found".
    return fs_.Call(command, args);
  } else if (plugin == "os") {
    const OsInfo& os = deps_.os;
    if (command == "os_type") return os.os_type;
    if (command == "arch") return os.arch;
    if (command == "version") return os.version;
    if (command == "family") return os.family;
    if (command == "platform") return os.platform;
    if (command == "exe_extension") return os.exe_extension;
    if (command == "hostname") return os.hostname;
    if (command == "locale") {
      return os.locale ? nlohmann::json(*os.locale) : nlohmann::json(nullptr);
    }
  } else if (plugin == "opener") {
    if (command == "open_url") {
      auto url = TextArg(args, "url");
      if (!url) return std::unexpected(url.error());
      const size_t colon = url->find(':');
      const auto* perm = ctx.capability.Plugin("opener");
      const std::string scheme =
          colon == std::string::npos ? "" : base::AsciiLower(url->substr(0, colon));
      const bool allowed =
          !scheme.empty() && perm &&
          std::find(perm->scope.begin(), perm->scope.end(), scheme) != perm->scope.end() &&
          url->find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
      if (!allowed) return std::unexpected("not allowed to open url: " + *url);
      if (!deps_.launcher(*url)) return std::unexpected("failed to open url: " + *url);
      return nullptr;
    }
  } else if (plugin == "process") {
    if (command == "exit") {
      auto code = args.find("code");
      int value = 0;
      // Absent or null exits with 0.
      if (code != args.end() && !code->is_null()) {
        if (!code->is_number_integer()) {
          return std::unexpected(std::string("argument `code` must be an integer"));
        }
        value = code->get<int>();
      }
      deps_.exit_loop(value);
      return nullptr;
    }
  } else if (plugin == "global-shortcut") {
    auto shortcut = TextArg(args, "shortcut");
    if (!shortcut) return std::unexpected(shortcut.error());
    if (command == "is_registered") return deps_.shortcuts->IsRegistered(*shortcut);
    // Register and unregister share one error path, and any other command reports "not found"
    // through it.
    auto done = command == "register" ? deps_.shortcuts->Register(*shortcut)
                : command == "unregister"
                    ? deps_.shortcuts->Unregister(*shortcut)
                    : std::expected<void, std::string>(std::unexpected(name + " not found"));
    if (!done) return std::unexpected(done.error());
    return nullptr;
  }
  return std::unexpected(name + " not found");
}

}  // namespace shell
