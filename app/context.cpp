/*
 * Builds the application's fixed Context from a JSON configuration, a JSON capability, raw icon
 * pixels and a caller-owned asset table. ParseContext reads every field first, turning any JSON
 * failure into one message. It then checks the pieces in order: the version format, the window
 * named by the capability, the icon size and an /index.html asset. BuildContext passes it the
 * generated embedded texts, while tests pass their own.
 */
#include "app/context.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace app {

// The embedded files (generated).
namespace embedded {
std::string_view config_json();
std::string_view capability_json();
std::string_view icon_rgba();
}  // namespace embedded

namespace {

using nlohmann::json;

// The icon is square, and 16 x 16 pixels at 4 bytes each makes the required 1024 bytes.
constexpr int kIconSide = 16;

// Needs exactly three decimal numbers joined by dots: "1.4.42" gives 1, 4 and 42, "1.4" fails on
// the missing third number, and "1.4.42x" fails on the leftover text. A number too large for int
// fails too. On failure the numbers may be partly written.
std::expected<void, std::string> ParseVersion(Context& c) {
  int* parts[] = {&c.version_major, &c.version_minor, &c.version_patch};
  std::string_view rest = c.version;
  for (size_t i = 0; i < 3; ++i) {
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
    if (ec != std::errc() || ptr == rest.data()) {
      return std::unexpected("version is not major.minor.patch: " + c.version);
    }
    rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
    if (i < 2) {
      if (rest.empty() || rest.front() != '.') {
        return std::unexpected("version is not major.minor.patch: " + c.version);
      }
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) {
    return std::unexpected("version is not major.minor.patch: " + c.version);
  }
  return {};
}

}  // namespace

// The pointer points into plugins and is valid only while this Capability lives unchanged; an
// unknown plugin gives null.
const PluginPermission* Capability::Plugin(const std::string& plugin) const {
  auto it = plugins.find(plugin);
  return it == plugins.end() ? nullptr : &it->second;
}

bool Capability::Allows(const std::string& plugin, const std::string& command) const {
  const auto* p = Plugin(plugin);
  return p && p->commands.contains(command);
}

std::expected<Context, std::string> ParseContext(std::string_view config_json,
                                                 std::string_view capability_json,
                                                 std::string_view icon_rgba,
                                                 const assetgen::AssetTable& assets) {
  Context c;
  // at() throws on a missing key and get() on a wrong type, so any absent or mistyped field ends
  // parsing with the library's text behind the prefix.
  try {
    const json config = json::parse(config_json);
    c.product_name = config.at("productName").get<std::string>();
    c.version = config.at("version").get<std::string>();
    c.identifier = config.at("identifier").get<std::string>();
    c.package_name = config.at("packageName").get<std::string>();
    const json& w = config.at("window");
    c.window.label = w.at("label").get<std::string>();
    c.window.url = w.at("url").get<std::string>();
    c.window.title = w.at("title").get<std::string>();
    c.window.width = w.at("width").get<int>();
    c.window.height = w.at("height").get<int>();
    c.window.resizable = w.at("resizable").get<bool>();
    c.deep_link_schemes = config.at("deepLink").at("schemes").get<std::vector<std::string>>();

    const json cap = json::parse(capability_json);
    c.capability.identifier = cap.at("identifier").get<std::string>();
    c.capability.windows = cap.at("windows").get<std::set<std::string>>();
    for (const auto& [name, entry] : cap.at("plugins").items()) {
      PluginPermission p;
      p.commands = entry.at("commands").get<std::set<std::string>>();
      // The scope is optional and stays empty when absent.
      if (entry.contains("scope")) {
        p.scope = entry.at("scope").get<std::vector<std::string>>();
      }
      c.capability.plugins.emplace(name, std::move(p));
    }
  } catch (const json::exception& e) {
    return std::unexpected(std::string("application configuration: ") + e.what());
  }
  // These checks run only after both texts parsed, and their order decides which single reason a
  // broken input reports.
  if (auto v = ParseVersion(c); !v) {
    return std::unexpected(v.error());
  }
  if (!c.capability.windows.contains(c.window.label)) {
    return std::unexpected("the capability does not name the window " + c.window.label);
  }
  if (icon_rgba.size() != kIconSide * kIconSide * 4) {
    return std::unexpected("the window icon is not 16 x 16 RGBA");
  }
  // The icon bytes are copied, so the view passed in need not outlive the Context.
  c.default_window_icon = Icon{kIconSide, kIconSide, std::string(icon_rgba)};
  if (!assets.Find("/index.html")) {
    return std::unexpected("the embedded files have no /index.html");
  }
  // Only a pointer is kept, so the asset table must outlive the returned Context.
  c.assets = &assets;
  return c;
}

std::expected<Context, std::string> BuildContext(const assetgen::AssetTable& assets) {
  return ParseContext(embedded::config_json(), embedded::capability_json(), embedded::icon_rgba(),
                      assets);
}

}  // namespace app
