#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/host_port.h"
#include "base/wakeup.h"
#include "pkg/conn.h"
#include "pkg/context.h"

namespace tunnelcore {

// A TCP connection with blocking reads and writes. Close shuts the socket down, which wakes any
// blocked reader and writer at once; the descriptor itself is released only when the last owner
// drops the object, so its number cannot be handed to a new connection while another thread may
// still use it. Writes never raise SIGPIPE.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult Read(std::span<std::byte> buffer) override;
  IoResult Write(std::span<const std::byte> data) override;
  Status CloseWrite() override;
  void Close() override;
  // SO_LINGER 0 and a disconnect: the peer gets an RST now, not a FIN.
  void Abort() override;
  void SetReadDeadline(Clock::time_point deadline) override;
  void SetWriteDeadline(Clock::time_point deadline) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  int NativeHandle() const { return fd_; }

  // Reads into the buffers (the first sixteen) in turn, filling each before the next, in one
  // system call: as Read into one buffer as long as all of them, and it blocks, ends and fails
  // as Read does.
  IoResult ReadScattered(std::span<const std::span<std::byte>> buffers);

  // Moves up to `max` bytes of the socket's data into the pipe `pipe_in` (the writing end of an
  // empty pipe) without copying them through user space; blocks, ends and fails as Read does.
  IoResult ReadToPipe(int pipe_in, std::size_t max);
  // Moves `count` bytes, which the pipe `pipe_out` (its reading end) holds, to the socket;
  // blocks and fails as Write does, and neither raises SIGPIPE.
  IoResult WriteFromPipe(int pipe_out, std::size_t count);

 private:
  enum class Direction { kRead, kWrite };
  // Waits until the socket is ready for the direction; an error when closed or past the deadline.
  std::optional<Error> Wait(Direction direction);
  // The error of an operation that may not start: closed, or past its deadline.
  std::optional<Error> Refusal(Direction direction) const;
  Error SocketError(const char* op, int err) const;
  // Whether the end a read found is the peer's reset. The system reports a reset once, to
  // whichever call comes first (another thread's write, say), and reads after it find only the
  // end. A reset closes the connection at once, while after the peer's orderly end it waits for
  // ours; so a closed connection whose write side we have not ended was reset. (Once we ended
  // ours, an orderly close by both sides looks the same, and it is taken for an end.)
  bool ResetByPeer() const;
  // Repeats a non-blocking read system call (`call()`, its result) until it moves bytes, sees
  // the end or fails, waiting for the socket between tries.
  template <typename Call>
  IoResult Receive(Call call);
  // Repeats a non-blocking write system call (`call(done)`, its result) until `count` bytes are
  // written or it fails, waiting for the socket between tries.
  template <typename Call>
  IoResult Send(std::size_t count, Call call);
  // Wakes the blocked reader or writer so it looks at the state again. One descriptor per
  // direction: a shared one could be drained by the reader and leave the writer asleep.
  void Wake(Direction direction);

  int fd_;
  base::Wakeup read_wake_;
  base::Wakeup write_wake_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
  std::atomic<Clock::rep> read_deadline_;
  std::atomic<Clock::rep> write_deadline_;
  std::string local_;
  std::string remote_;
};

// While one lives on a thread, the SIGPIPE that a splice to a socket whose peer is gone raises on
// that thread (unlike send(), splice has no flag against it) is held back, and taken back before
// the thread's signal mask is restored, so it is never delivered. WriteFromPipe holds one for its
// call; a caller that splices many times holds one around them all, so the mask changes once and
// not twice per call. Holds nest.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // A splice on this thread raised the signal: the outermost hold takes it back as it ends.
  static void Raised();
};

// Connects to host:port (a name is resolved by the system resolver) within the context's life
// and the timeout (zero or less: no timeout of its own), trying each resolved address in turn.
Result<std::shared_ptr<TcpConn>> DialTcp(const std::string& host, std::uint16_t port,
                                         Clock::duration timeout,
                                         const ContextPtr& ctx = Context::Background());

using base::JoinHostPort;
using base::SplitHostPort;

// A listening TCP socket. Accept blocks; Close wakes it with an error.
class TcpListener {
 public:
  // Listens on host:port; port 0 lets the system choose.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<std::shared_ptr<TcpConn>> Accept();
  void Close();
  std::uint16_t Port() const { return port_; }
  std::string Address() const;

 private:
  TcpListener(int fd, std::string host, std::uint16_t port);
  int fd_;
  base::Wakeup wake_;
  std::atomic<bool> closed_{false};
  std::string host_;
  std::uint16_t port_;
};

// Raises the soft limit of open descriptors to the hard limit, once per process.
void RaiseOpenFileLimit();

}  // namespace tunnelcore
