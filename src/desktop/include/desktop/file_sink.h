#pragma once

#include <string_view>

#include "desktop/log.h"

namespace desktop::log {

// Writes each line straight to an open file descriptor (no buffer of its own, so a line is in
// the file the moment it is logged). Owns the descriptor.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void Write(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace desktop::log
