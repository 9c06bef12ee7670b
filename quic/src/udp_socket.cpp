#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/deadline.h"
#include "pkg/tcp.h"
#include "quic/datagram_socket.h"

namespace quic {
namespace {

using tunnelcore::Clock;
using tunnelcore::Error;
using tunnelcore::kNoDeadline;
using tunnelcore::PollTimeout;



}  // namespace

tunnelcore::Result<UdpAddress> UdpAddress::FromIpPort(const std::string& ip, std::uint16_t port) {
  UdpAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return tunnelcore::Failf("invalid IP address: {}", ip);
}

std::uint16_t UdpAddress::Port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string UdpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
              sizeof buf);
  } else {
    return {};
  }
  return tunnelcore::JoinHostPort(buf, Port());
}

bool UdpAddress::operator==(const UdpAddress& other) const {
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

UdpSocket::UdpSocket(int fd, int wake_fd, UdpAddress local)
    : fd_(fd), wake_fd_(wake_fd), local_(local), read_deadline_(kNoDeadline),
      write_deadline_(kNoDeadline) {}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(wake_fd_);
}

tunnelcore::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const std::string& ip,
                                                               std::uint16_t port) {
  auto address = UdpAddress::FromIpPort(ip, port);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(address->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tunnelcore::Failf("listen udp {}: {}", address->ToString(), std::strerror(errno));
  int size = 4 << 20;  // room for bursts of a fast connection
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, address->data(), address->length) != 0) {
    int err = errno;
    ::close(fd);
    return tunnelcore::Failf("listen udp {}: bind: {}", address->ToString(), std::strerror(err));
  }
  UdpAddress local;
  local.length = sizeof local.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, wake, local));
}

tunnelcore::Result<std::size_t> UdpSocket::WriteTo(std::span<std::byte> datagram,
                                                   const UdpAddress& to) {
  for (;;) {
    if (closed_.load()) return std::unexpected(tunnelcore::ClosedConn());
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         to.data(), to.length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return tunnelcore::Failf("write udp {}->{}: {}", local_.ToString(), to.ToString(),
                               std::strerror(errno));
    }
    pollfd pfd{fd_, POLLOUT, 0};
    int timeout = PollTimeout(write_deadline_.load());
    if (timeout == 0) return std::unexpected(tunnelcore::DeadlineExceeded());
    ::poll(&pfd, 1, timeout);
  }
}

tunnelcore::Result<std::size_t> UdpSocket::ReadFrom(std::span<std::byte> buffer,
                                                    UdpAddress& from) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (closed_.load()) return std::unexpected(tunnelcore::ClosedConn());
    from.length = sizeof from.storage;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      return tunnelcore::Failf("read udp {}: {}", local_.ToString(), std::strerror(errno));
    }
    Clock::rep d = read_deadline_.load();
    int timeout = PollTimeout(d);
    if (timeout == 0 && d != kNoDeadline) return std::unexpected(tunnelcore::DeadlineExceeded());
    int rc = ::poll(fds, 2, timeout);
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
    }
  }
}

void UdpSocket::SetReadDeadline(Clock::time_point deadline) {
  read_deadline_.store(deadline.time_since_epoch().count());
  std::uint64_t two = 2;
  [[maybe_unused]] auto n = ::write(wake_fd_, &two, sizeof two);
}

void UdpSocket::SetWriteDeadline(Clock::time_point deadline) {
  write_deadline_.store(deadline.time_since_epoch().count());
}

void UdpSocket::Close() {
  if (closed_.exchange(true)) return;
  std::uint64_t two = 2;
  [[maybe_unused]] auto n = ::write(wake_fd_, &two, sizeof two);
}

}  // namespace quic
