/*
 * Provides blocking TCP connections and listeners on top of non-blocking sockets. Each TcpConn
 * call first tries the system call. On EAGAIN it sleeps in Wait, using poll plus a wake-up for
 * that direction, until the socket is ready, the deadline passes, or Close or Abort wakes it.
 * Deadlines and the closed flag are atomics checked before every attempt, so another thread
 * changes them by storing the new value and then notifying the sleeping direction. Only the
 * destructor releases the descriptor. DialTcp connects under a deadline and a context, Listen and
 * Accept produce connections, and SigpipeHeld stops splice's SIGPIPE from ending the process.
 */
#include "pkg/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "deadline.h"

namespace tunnelcore {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Formats an IPv4 or IPv6 address with its port through JoinHostPort. Any other family gives an
// empty string.
std::string EndpointText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return {};
}

// With peer set it names the remote end, otherwise the local one. A failed lookup gives an empty
// string rather than an error.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? EndpointText(ss) : std::string();
}

// The thread's holds of SIGPIPE: how many are open, whether the outermost blocked it (a thread
// that blocks it already is left as it is), and whether a splice raised it since.
struct SigpipeHolds {
  int depth = 0;
  bool owned = false;
  bool raised = false;
};
// Kept per thread because pthread_sigmask and a pending SIGPIPE from a socket write belong to the
// calling thread.
thread_local SigpipeHolds sigpipe_holds;

sigset_t SigpipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeHeld::SigpipeHeld() {
  SigpipeHolds& h = sigpipe_holds;
  // Nested holds only count. The outermost one blocks SIGPIPE and records in owned whether it was
  // unblocked before, so the destructor undoes only a block this hold made.
  if (h.depth++ > 0) return;
  const sigset_t set = SigpipeSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  h.owned = sigismember(&old, SIGPIPE) == 0;
  h.raised = false;
}

SigpipeHeld::~SigpipeHeld() {
  SigpipeHolds& h = sigpipe_holds;
  // Only the last hold to end, and only one that did the blocking, unblocks.
  if (--h.depth > 0 || !h.owned) return;
  const sigset_t set = SigpipeSet();
  if (h.raised) {
    const timespec now{};
    // A zero timeout makes sigtimedwait take each pending SIGPIPE without sleeping. Unblocking
    // with one still pending would deliver it, and its default action ends the process.
    while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SigpipeHeld::Raised() { sigpipe_holds.raised = true; }

// Both deadlines start unset. The addresses are read once here, so error texts can still name both
// ends after the socket is shut down.
TcpConn::TcpConn(int fd) : fd_(fd), read_deadline_(kNoDeadline), write_deadline_(kNoDeadline) {
  int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  local_ = SockName(fd_, false);
  remote_ = SockName(fd_, true);
}

TcpConn::~TcpConn() { ::close(fd_); }

// Each direction has its own wake-up, so waking a blocked writer leaves a blocked reader asleep.
void TcpConn::Wake(Direction direction) {
  (direction == Direction::kRead ? read_wake_ : write_wake_).Notify();
}

Error TcpConn::SocketError(const char* op, int err) const {
  // A failure caused by our own Close or Abort reports closed, whatever errno the socket gave.
  if (closed_.load()) return ClosedConn();
  Error::Kind kind = Error::Kind::kGeneric;
  if (err == ECONNRESET || err == EPIPE) kind = Error::Kind::kReset;
  if (err == ECONNREFUSED) kind = Error::Kind::kRefused;
  return Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, std::strerror(err)), kind);
}

std::optional<Error> TcpConn::Refusal(Direction direction) const {
  if (closed_.load()) return ClosedConn();
  // Deadlines are stored as clock ticks, so a deadline already passed refuses the call even when
  // bytes are waiting.
  Clock::rep d = (direction == Direction::kRead ? read_deadline_ : write_deadline_).load();
  if (d != kNoDeadline && Clock::now().time_since_epoch().count() >= d) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<Error> TcpConn::Wait(Direction direction) {
  const bool reading = direction == Direction::kRead;
  const base::Wakeup& wake = reading ? read_wake_ : write_wake_;
  auto& deadline = reading ? read_deadline_ : write_deadline_;
  const short events = reading ? POLLIN : POLLOUT;
  for (;;) {
    if (auto refusal = Refusal(direction)) return refusal;
    // A timeout or a wake-up leaves the socket not ready. The loop then goes back to Refusal,
    // which turns the passed deadline or the close into the result.
    const base::Readiness ready = base::WaitReady(fd_, events, &wake, PollTimeout(deadline.load()));
    if (ready.error != 0) return SocketError("poll", ready.error);
    if (ready.Ready()) return std::nullopt;
  }
}

bool TcpConn::ResetByPeer() const {
  // After our own CloseWrite, the peer's answering end can move the socket to TCP_CLOSE without
  // any reset. So that state counts as a reset only while our write side is open.
  if (write_closed_.load()) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // The system reports a reset to only one call. When recv later returns 0, the TCP state still
  // tells a reset from an orderly end.
  return info.tcpi_state == TCP_CLOSE;
}

template <typename Call>
IoResult TcpConn::Receive(Call call) {
  for (;;) {
    if (auto refusal = Refusal(Direction::kRead)) return IoResult::Failed(*refusal);
    ssize_t n = call();
    if (n > 0) return IoResult::Done(static_cast<std::size_t>(n));
    // Zero bytes has three causes, checked in this order: our Close shut the socket down, the peer
    // reset it, or the peer ended its side.
    if (n == 0) {
      if (closed_.load()) return IoResult::Failed(ClosedConn());
      if (ResetByPeer()) return IoResult::Failed(SocketError("read", ECONNRESET));
      return IoResult::Failed(EndOfData());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return IoResult::Failed(SocketError("read", errno));
    }
    // Any failure or deadline inside the wait is returned with nothing read.
    if (auto err = Wait(Direction::kRead)) return IoResult::Failed(*err);
  }
}

template <typename Call>
IoResult TcpConn::Send(std::size_t count, Call call) {
  // Counts the bytes already accepted by the socket. Every failure returns this count, so a caller
  // knows how much of a partial write went out.
  std::size_t done = 0;
  while (done < count) {
    if (auto refusal = Refusal(Direction::kWrite)) return IoResult::Failed(*refusal, done);
    ssize_t n = call(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that accepts nothing without an error is treated as a broken pipe.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return IoResult::Failed(SocketError("write", n == 0 ? EPIPE : errno), done);
    }
    if (auto err = Wait(Direction::kWrite)) return IoResult::Failed(*err, done);
  }
  return IoResult::Done(done);
}

IoResult TcpConn::Read(std::span<std::byte> buffer) {
  // A zero-length recv would also return 0, and Receive would take that for end of data.
  if (buffer.empty()) return IoResult::Done(0);
  return Receive([&] { return ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT); });
}

IoResult TcpConn::ReadScattered(std::span<const std::span<std::byte>> buffers) {
  // Buffers past the sixteenth non-empty one are ignored. Empty ones are skipped, so layout {0, 3,
  // 0, 5} becomes two parts totalling 8 bytes.
  constexpr std::size_t kMaxParts = 16;
  std::array<iovec, kMaxParts> parts;
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& b : buffers) {
    if (b.empty() || count == kMaxParts) continue;
    parts[count++] = iovec{b.data(), b.size()};
    total += b.size();
  }
  // As with Read, a recvmsg with no room would look like end of data.
  if (total == 0) return IoResult::Done(0);
  return Receive([&] {
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = count;
    return ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  });
}

IoResult TcpConn::Write(std::span<const std::byte> data) {
  return Send(data.size(), [&](std::size_t done) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE, so unlike WriteFromPipe no
    // hold is needed.
    return ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

IoResult TcpConn::ReadToPipe(int pipe_in, std::size_t max) {
  if (max == 0) return IoResult::Done(0);
  // The pipe is empty, so nothing to read is the only reason to wait.
  return Receive([&] {
    return ::splice(fd_, nullptr, pipe_in, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  });
}

IoResult TcpConn::WriteFromPipe(int pipe_out, std::size_t count) {
  // splice has no MSG_NOSIGNAL, so SIGPIPE is blocked for the whole transfer and any raised one is
  // drained when the hold ends.
  const SigpipeHeld held;
  return Send(count, [&](std::size_t done) {
    ssize_t n =
        ::splice(pipe_out, nullptr, fd_, nullptr, count - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EPIPE) SigpipeHeld::Raised();  // keeps errno
    return n;
  });
}

Status TcpConn::CloseWrite() {
  if (closed_.load()) return std::unexpected(ClosedConn());
  // Marked first: the peer's answering end may close the connection before shutdown returns,
  // and a read on another thread must not take that for a reset.
  write_closed_.store(true);
  if (::shutdown(fd_, SHUT_WR) != 0) return std::unexpected(SocketError("shutdown", errno));
  return Ok();
}

void TcpConn::Close() {
  // The exchange makes Close idempotent and lets only the first of Close and Abort act. The
  // descriptor stays open until the destructor.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  // shutdown makes a recv or poll that is already running return, and the wake-ups cover a thread
  // asleep in WaitReady.
  Wake(Direction::kRead);
  Wake(Direction::kWrite);
}

void TcpConn::Abort() {
  if (closed_.exchange(true)) return;
  // A linger of zero seconds makes the socket send RST rather than FIN when it is finally
  // released.
  const linger reset_on_close{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
  // Disconnecting sends the RST at once while the descriptor stays ours until the last owner
  // drops it (as after Close); should that fail, the RST goes out when it is released.
  // The system call itself: ThreadSanitizer takes a successful connect for a new socket on the
  // descriptor and would report our other threads' reads and writes of it as racing with that.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  // If the disconnect fails, shutting down the read side still ends our own blocked readers.
  if (::syscall(SYS_connect, fd_, &unspecified, sizeof unspecified) != 0) ::shutdown(fd_, SHUT_RD);
  Wake(Direction::kRead);
  Wake(Direction::kWrite);
}

namespace {

// Both the far end of time and the zero time point clear a deadline; the latter as callers
// used to "zero time means none" expect.
Clock::rep DeadlineValue(Clock::time_point deadline) {
  return deadline == Clock::time_point{} ? kNoDeadline : deadline.time_since_epoch().count();
}

}  // namespace

void TcpConn::SetReadDeadline(Clock::time_point deadline) {
  // The wake-up makes a reader already blocked in Wait recompute its poll timeout from the new
  // deadline, or refuse at once.
  read_deadline_.store(DeadlineValue(deadline));
  Wake(Direction::kRead);
}

void TcpConn::SetWriteDeadline(Clock::time_point deadline) {
  write_deadline_.store(DeadlineValue(deadline));
  Wake(Direction::kWrite);
}

std::string TcpConn::LocalAddress() const { return local_; }
std::string TcpConn::RemoteAddress() const { return remote_; }

Result<std::shared_ptr<TcpConn>> DialTcp(const std::string& host, std::uint16_t port,
                                         Clock::duration timeout, const ContextPtr& ctx) {
  // Saturating, so Clock::duration::max() means "no limit" rather than an overflow.
  const auto now = Clock::now();
  // A zero or negative timeout also means no limit. For example, 5 s from now gives now + 5 s,
  // while a timeout reaching past the end of the clock gives time_point::max.
  const auto deadline =
      timeout <= Clock::duration::zero() || timeout >= Clock::time_point::max() - now
          ? Clock::time_point::max()
          : now + timeout;
  const std::string target = JoinHostPort(host, port);
  // A context that is already cancelled fails before any lookup.
  if (auto err = ctx->Err()) return WrapFail("dial tcp " + target + ": ", *err);
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // The lookup blocks and is bounded by neither the deadline nor the context.
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Failf("dial tcp {}: lookup {}: {}", target, host, ec.message());

  // Each failed address overwrites this error, so when all addresses fail the caller sees the last
  // one. It is "no address" if the lookup returned nothing.
  Error last("dial tcp " + target + ": no address");
  for (const auto& entry : endpoints) {
    const auto ep = entry.endpoint();
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error(fmt::format("dial tcp {}: socket: {}", target, std::strerror(errno)));
      continue;
    }
    int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error(fmt::format("dial tcp {}: connect: {}", target, std::strerror(errno)),
                   errno == ECONNREFUSED ? Error::Kind::kRefused : Error::Kind::kGeneric);
      ::close(fd);
      continue;
    }
    // A non-blocking connect usually returns EINPROGRESS. Then poll for writability reports
    // completion, and SO_ERROR tells success from failure.
    bool connected = rc == 0;
    while (!connected) {
      if (auto err = ctx->Err()) {
        ::close(fd);
        return WrapFail("dial tcp " + target + ": ", *err);
      }
      auto left = deadline - Clock::now();
      // Running out of time or being cancelled ends the whole dial; later addresses are not tried.
      if (left <= Clock::duration::zero()) {
        ::close(fd);
        return Fail(fmt::format("dial tcp {}: i/o timeout", target), Error::Kind::kTimeout);
      }
      // Short slices so a cancelled context is noticed promptly.
      int slice = static_cast<int>(
          std::min<long>(50, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, slice) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = Error(fmt::format("dial tcp {}: connect: {}", target, std::strerror(err)),
                       err == ECONNREFUSED ? Error::Kind::kRefused : Error::Kind::kGeneric);
          ::close(fd);
          fd = -1;
          // Leaves the wait loop with connected false, so the next address is tried.
          break;
        }
        connected = true;
      }
    }
    if (connected) return std::make_shared<TcpConn>(fd);
  }
  return std::unexpected(last);
}

TcpListener::TcpListener(int fd, std::string host, std::uint16_t port)
    : fd_(fd), host_(std::move(host)), port_(port) {}

TcpListener::~TcpListener() { ::close(fd_); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host,
                                                         std::uint16_t port) {
  boost::system::error_code ec;
  // An empty host listens on every IPv4 interface. A name that is not a literal address fails
  // here.
  auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Failf("listen tcp {}: invalid address", JoinHostPort(host, port));
  tcp::endpoint ep(address, port);
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Failf("listen tcp {}: socket: {}", JoinHostPort(host, port), std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failure of either bind or listen is reported as bind.
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: bind: {}", JoinHostPort(host, port), std::strerror(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Port 0 asks the system for a free port, so the port actually bound is read back. Any family
  // other than AF_INET is read as IPv6.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = ss.ss_family == AF_INET
                            ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, host, bound));
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return std::unexpected(ClosedConn());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<TcpConn>(fd);
    // Transient results (no pending connection, interruption, or a connection aborted before it
    // was taken) loop back to wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      if (closed_.load()) return std::unexpected(ClosedConn());
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait a little instead of spinning.
        ::poll(nullptr, 0, 10);
        continue;
      }
      return Failf("accept tcp {}: {}", Address(), std::strerror(errno));
    }
    // Waits without a timeout. Only a new connection or Close, through wake_ or the shutdown, ends
    // the wait, and the loop then checks closed_ again.
    base::WaitReady(fd_, POLLIN, &wake_, -1);
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Shutting the listening socket down wakes Accept even when the wake-up descriptor is missing.
  ::shutdown(fd_, SHUT_RDWR);
  wake_.Notify();
}

std::string TcpListener::Address() const { return JoinHostPort(host_, port_); }

void RaiseOpenFileLimit() {
  static std::once_flag once;
  // Runs once per process and raises the soft descriptor limit to the hard one. A failure is
  // ignored.
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

}  // namespace tunnelcore
