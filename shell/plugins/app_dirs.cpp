/*
 * Maps the page's folder names and fs scope entries to the application's folders. "AppData" and
 * "AppLocalData", like "$APPDATA" and "$APPLOCALDATA", give one and the same folder.
 */
#include "app_dirs.h"

#include "desktop/paths.h"

namespace shell {

std::expected<std::filesystem::path, std::string> AppDirByName(const std::string& name) {
  if (name == "AppData" || name == "AppLocalData") return desktop::AppDataDir();
  if (name == "AppConfig") return desktop::AppConfigDir();
  if (name == "AppCache") return desktop::AppCacheDir();
  if (name == "AppLog") return desktop::AppLogDir();
  return std::unexpected("unknown directory: " + name);
}

std::vector<std::filesystem::path> ScopeDirs(const std::vector<std::string>& scope) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& entry : scope) {
    const auto slash = entry.find('/');
    const std::string var = entry.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "" : entry.substr(slash);
    // Only whole folders: "$X" alone and "$X/**" open the same tree here.
    if (rest != "" && rest != "/**" && rest != "/*") continue;
    if (var == "$APPDATA" || var == "$APPLOCALDATA") dirs.push_back(desktop::AppDataDir());
    if (var == "$APPCONFIG") dirs.push_back(desktop::AppConfigDir());
    if (var == "$APPCACHE") dirs.push_back(desktop::AppCacheDir());
    if (var == "$APPLOG") dirs.push_back(desktop::AppLogDir());
  }
  return dirs;
}

}  // namespace shell
