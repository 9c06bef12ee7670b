#include "tools/testnode/quic_udp.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/cipher/quic_cipher.h"

namespace testnode {

tunnelcore::Result<std::unique_ptr<QuicUdpEndpoint>> QuicUdpEndpoint::Bind(
    const std::string& ip, std::optional<std::string> key, std::uint16_t port) {
  auto address = quic::UdpAddress::FromIpPort(ip, port);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(address->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tunnelcore::Failf("listen udp {}: {}", ip, std::strerror(errno));
  // Large buffers keep a fast sender from losing bursts on loopback. The forced form passes the
  // system's cap where the process may (root); otherwise the capped size will do.
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (::bind(fd, address->data(), address->length) != 0) {
    int err = errno;
    ::close(fd);
    return tunnelcore::Failf("listen udp {}: bind: {}", ip, std::strerror(err));
  }
  quic::UdpAddress local;
  local.length = sizeof local.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  return std::unique_ptr<QuicUdpEndpoint>(new QuicUdpEndpoint(fd, local, std::move(key)));
}

QuicUdpEndpoint::QuicUdpEndpoint(int fd, quic::UdpAddress local, std::optional<std::string> key)
    : fd_(fd),
      local_(local),
      key_(std::move(key)),
      in_(kBatch),
      out_(kBatch),
      out_to_(kBatch),
      out_len_(kBatch) {}

QuicUdpEndpoint::~QuicUdpEndpoint() { ::close(fd_); }

std::size_t QuicUdpEndpoint::Receive(
    const std::function<void(std::span<std::uint8_t>, const quic::UdpAddress&)>& fn) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<quic::UdpAddress, kBatch> from{};
  std::size_t total = 0;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {in_[i].data(), kSlotSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (silent_.load()) continue;
    for (int i = 0; i < n; ++i) {
      from[i].length = msgs[i].msg_hdr.msg_namelen;
      std::span<std::uint8_t> d(in_[i].data(), msgs[i].msg_len);
      if (key_) tunnelcore::cipher::Obfuscate(std::as_writable_bytes(d), *key_);
      fn(d, from[i]);
    }
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
  return total;
}

void QuicUdpEndpoint::Commit(std::size_t length, const quic::UdpAddress& to) {
  if (key_) {
    tunnelcore::cipher::Obfuscate(std::as_writable_bytes(std::span(out_[count_].data(), length)),
                                  *key_);
  }
  out_len_[count_] = length;
  out_to_[count_] = to;
  if (++count_ == kBatch) Flush();
}

void QuicUdpEndpoint::Flush() {
  std::size_t done = 0;
  if (silent_.load()) count_ = 0;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (std::size_t i = 0; i < count_; ++i) {
    iov[i] = {out_[i].data(), out_len_[i]};
    msgs[i].msg_hdr.msg_name = &out_to_[i].storage;
    msgs[i].msg_hdr.msg_namelen = out_to_[i].length;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int stalls = 0;
  while (done < count_) {
    int n = ::sendmmsg(fd_, msgs.data() + done, count_ - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 100) {
      // The send buffer is full: wait for room rather than lose the datagrams.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    // Anything else (an unreachable peer, say) loses this datagram only; QUIC recovers.
    ++done;
  }
  count_ = 0;
}

void QuicUdpEndpoint::SendNow(std::span<std::uint8_t> datagram, const quic::UdpAddress& to) {
  if (silent_.load()) return;
  if (key_) tunnelcore::cipher::Obfuscate(std::as_writable_bytes(datagram), *key_);
  ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
           to.length);
}

}  // namespace testnode
