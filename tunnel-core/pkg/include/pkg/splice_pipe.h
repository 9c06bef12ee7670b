#pragma once

#include <cstddef>
#include <optional>

#include "pkg/tcp.h"

namespace tunnelcore {

// A kernel pipe that carries one direction of a TCP-to-TCP relay: bytes are moved from one
// socket into it and from it to the other socket (splice), so they never pass through user
// space. Fill and Drain alternate: Drain empties what Fill put in.
class SplicePipe {
 public:
  // A pipe of about `size` bytes (the system's default size when it refuses that one); none when
  // the system gives no pipe.
  static std::optional<SplicePipe> Open(std::size_t size);
  ~SplicePipe();
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&&) = delete;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Takes what the source has, up to the pipe's size; as a read of the source does.
  IoResult Fill(TcpConn& source);
  // Writes the `count` bytes the last Fill took to the destination.
  Status Drain(TcpConn& destination, std::size_t count);

 private:
  SplicePipe(int out, int in, std::size_t size) : out_(out), in_(in), size_(size) {}

  int out_;  // the reading end
  int in_;   // the writing end
  std::size_t size_;
};

}  // namespace tunnelcore
