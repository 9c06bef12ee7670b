#include "desktop/file_sink.h"

#include <unistd.h>

#include <cerrno>

namespace desktop::log {

FileSink::FileSink(int fd) : fd_(fd) {}

FileSink::~FileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void FileSink::Write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // A full disk must not stop the program; the record is lost.
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace desktop::log
