/*
 * Finds and opens the per-run log file. LogFilePath picks the folder. OpenLogFile opens without
 * following links, checks the opened file, and only then narrows its mode and empties it.
 */
#include "program/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace startup {

std::filesystem::path LogFilePath() {
  // $TMPDIR as given: an unusable one is a start-up error, not a reason to write elsewhere.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    return std::filesystem::path(tmp) / kLogFileName;
  }
  std::error_code ec;
  // The error_code form keeps a failure from throwing, so a failing lookup falls back to /tmp.
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / kLogFileName;
}

std::expected<int, std::string> OpenLogFile(const std::filesystem::path& path) {
  // There is no O_TRUNC here, so a file that is refused below keeps its content. The mode 0600
  // applies only when the file is created.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    return std::unexpected("cannot open the log file " + path.string() + ": " +
                           std::strerror(errno));
  }
  struct stat st {};
  // The checks run on the descriptor, not the path, so the file checked is the file written. A
  // hard link shows as st_nlink above 1.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected("refusing the log file " + path.string() +
                           ": not a regular file of this user with a single link");
  }
  // fchmod narrows an old file's mode, for example 0644 to 0600, which open alone cannot do.
  // Truncation comes last, after every check has passed.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot empty the log file " + path.string() + ": " + err);
  }
  return fd;
}

}  // namespace startup
