/*
 * Wraps a non-blocking pipe that carries bytes between TcpConns. Fill has the source read into the
 * write end, up to the pipe's capacity. Drain has the destination write count bytes from the read
 * end, so each Fill's count is meant to be drained before the next.
 */
#include "pkg/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tunnelcore {

std::optional<SplicePipe> SplicePipe::Open(std::size_t size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  // F_SETPIPE_SZ returns the capacity actually set, which can exceed the request. On refusal, the
  // current capacity is kept, or 4096 if even that query fails.
  const int got = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
  if (got > 0) {
    size = static_cast<std::size_t>(got);
  } else {
    const int current = ::fcntl(fds[1], F_GETPIPE_SZ);
    size = current > 0 ? static_cast<std::size_t>(current) : 4096;
  }
  return SplicePipe(fds[0], fds[1], size);
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : out_(other.out_), in_(other.in_), size_(other.size_) {
  // Marks the source as empty, so its destructor closes nothing.
  other.out_ = -1;
  other.in_ = -1;
}

SplicePipe::~SplicePipe() {
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

IoResult SplicePipe::Fill(TcpConn& source) { return source.ReadToPipe(in_, size_); }

Status SplicePipe::Drain(TcpConn& destination, std::size_t count) {
  IoResult r = destination.WriteFromPipe(out_, count);
  if (r.error) return std::unexpected(*r.error);
  return Ok();
}

}  // namespace tunnelcore
