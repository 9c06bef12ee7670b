#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace startup {

inline constexpr char kLogFileName[] = "proxy-client.log";

// $TMPDIR (else the system's temporary folder) joined with the log's name.
std::filesystem::path LogFilePath();

// Opens the log for appending and empties it. The temporary folder is shared with other users:
// a link is never followed, a new file is the user's alone (0600), and anything but a regular
// file of ours with one link is refused untouched.
std::expected<int, std::string> OpenLogFile(const std::filesystem::path& path);

}  // namespace startup
