#pragma once

#include <cstddef>
#include <span>

#include "pkg/conn.h"

namespace tunnelcore::tunnel {

// A remote side whose writes keep their bounds (each write is one message of its own) and that
// takes several writes in one call, sent together. The relay reads a TCP connection for it into
// several buffers at once, each buffer's bytes one write.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // The same as one Write per part, in order, sent together.
  virtual Status WriteEach(std::span<const std::span<const std::byte>> parts) = 0;
};

}  // namespace tunnelcore::tunnel
