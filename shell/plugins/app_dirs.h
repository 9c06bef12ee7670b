#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// The page's names for the application's folders: "AppData", "AppConfig", "AppCache", "AppLog"
// ("AppLocalData" is the data folder here).
std::expected<std::filesystem::path, std::string> AppDirByName(const std::string& name);

// The folders an fs scope ("$APPDATA/**", ...) opens; unknown entries open nothing.
std::vector<std::filesystem::path> ScopeDirs(const std::vector<std::string>& scope);

}  // namespace shell
