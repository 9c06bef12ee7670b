#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view kAppIdentifier = "com.ostrand.app";

// The application's own folders (none is created here):
// data   $XDG_DATA_HOME/com.ostrand.app, else ~/.local/share/com.ostrand.app
// config $XDG_CONFIG_HOME/com.ostrand.app, else ~/.config/com.ostrand.app
// cache  $XDG_CACHE_HOME/com.ostrand.app, else ~/.cache/com.ostrand.app
// log    the data folder's "logs"
// A relative XDG_* value is ignored, as the base directory rules ask.
std::filesystem::path AppDataDir();
std::filesystem::path AppConfigDir();
std::filesystem::path AppCacheDir();
std::filesystem::path AppLogDir();

// Resolves `candidate` (absolute; ".." and symbolic links followed as far as the path exists) and
// returns it when it lies inside `dir` (also resolved), else an error naming the candidate.
std::expected<std::filesystem::path, std::string> ResolveInside(
    const std::filesystem::path& candidate, const std::filesystem::path& dir);

}  // namespace desktop
