#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assetgen/asset_table.h"

namespace app {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the application origin, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::string rgba;  // 8 bits per channel, rows top to bottom
};

// What one plugin may do: the commands allowed and, for fs and opener, the scope entries
// ("$APPDATA/**" for fs, URL schemes for opener).
struct PluginPermission {
  std::set<std::string> commands;
  std::vector<std::string> scope;
};

struct Capability {
  std::string identifier;
  std::set<std::string> windows;
  std::map<std::string, PluginPermission> plugins;

  // Whether the page may call `plugin|command` ("fs", "read_text_file").
  bool Allows(const std::string& plugin, const std::string& command) const;
  const PluginPermission* Plugin(const std::string& plugin) const;
};

// The fixed description of the application, built once at start.
struct Context {
  std::string product_name;
  std::string version;
  int version_major = 0;
  int version_minor = 0;
  int version_patch = 0;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  std::vector<std::string> deep_link_schemes;
  Capability capability;
  Icon default_window_icon;
  const assetgen::AssetTable* assets = nullptr;
};

// The context from the embedded configuration, capability and icon, serving `assets`.
std::expected<Context, std::string> BuildContext(const assetgen::AssetTable& assets);

// Pieces, for tests: the same from given texts.
std::expected<Context, std::string> ParseContext(std::string_view config_json,
                                                 std::string_view capability_json,
                                                 std::string_view icon_rgba,
                                                 const assetgen::AssetTable& assets);

}  // namespace app
