#include "desktop/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace desktop {
namespace {

namespace fs = std::filesystem;

fs::path Home() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    return home;
  }
  // Without HOME, the account's home directory. getpwuid_r with a local buffer keeps this
  // callable from any thread.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

fs::path XdgBase(const char* var, const fs::path& fallback_under_home) {
  if (const char* v = std::getenv(var); v && *v) {
    fs::path p(v);
    if (p.is_absolute()) {
      return p;
    }
  }
  return Home() / fallback_under_home;
}

}  // namespace

fs::path AppDataDir() { return XdgBase("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }
fs::path AppConfigDir() { return XdgBase("XDG_CONFIG_HOME", ".config") / kAppIdentifier; }
fs::path AppCacheDir() { return XdgBase("XDG_CACHE_HOME", ".cache") / kAppIdentifier; }
fs::path AppLogDir() { return AppDataDir() / "logs"; }

std::expected<fs::path, std::string> ResolveInside(const fs::path& candidate, const fs::path& dir) {
  const std::string refused = "forbidden path: " + candidate.string();
  if (!candidate.is_absolute() || !dir.is_absolute()) {
    return std::unexpected(refused);
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) {
    return std::unexpected(refused);
  }
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) {
    return std::unexpected(refused);
  }
  // Component by component, so "/data/app-other" is not taken for a child of "/data/app".
  auto r = resolved.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (b->empty() && std::next(b) == base.end()) {
      break;  // trailing separator of the base
    }
    if (r == resolved.end() || *r != *b) {
      return std::unexpected(refused);
    }
  }
  // The resolved part holds no links; a link left in the rest is one that points nowhere yet,
  // and a write through it would land wherever it points.
  fs::path prefix;
  for (const auto& part : resolved) {
    prefix /= part;
    if (fs::is_symlink(fs::symlink_status(prefix, ec))) {
      return std::unexpected(refused);
    }
  }
  return resolved;
}

}  // namespace desktop
