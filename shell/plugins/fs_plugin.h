#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugin.h"

namespace shell {

// File access for the page, confined to the application's folders: every path is resolved
// (".." and links) before it is checked. Writes go to a temporary file in the target's folder
// that is renamed over the target, so a reader never sees half a file.
class FsPlugin {
 public:
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

  struct Options {
    // Folders the scope opens (resolved per call, so the XDG folders of the moment count).
    std::function<std::vector<std::filesystem::path>()> allowed_dirs;
    // Called with the finished temporary file just before the rename; false stops the write
    // there, as a crash would (tests).
    std::function<bool(const std::filesystem::path& temp)> before_rename;
  };

  explicit FsPlugin(Options options) : options_(std::move(options)) {}

  PluginResult Call(const std::string& command, const nlohmann::json& args);

 private:
  std::expected<std::filesystem::path, std::string> Resolve(const nlohmann::json& args);
  std::expected<void, std::string> WriteAtomically(const std::filesystem::path& target,
                                                   std::string_view bytes);

  Options options_;
};

}  // namespace shell
