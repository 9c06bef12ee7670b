#include "quic_udp.h"

#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/udp_coalesced.h"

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
  // Datagrams of a burst may come coalesced, one system call for many; Receive splits them.
  int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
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
      in_(kReceiveMessages * kReceiveMessageSize),
      out_(kBatch),
      out_to_(kBatch),
      out_len_(kBatch) {
  if (key) key_.emplace(*key);
}

QuicUdpEndpoint::~QuicUdpEndpoint() { ::close(fd_); }

std::size_t QuicUdpEndpoint::Receive(
    const std::function<void(std::span<std::uint8_t>, const quic::UdpAddress&)>& fn) {
  std::array<mmsghdr, kReceiveMessages> msgs{};
  std::array<iovec, kReceiveMessages> iov{};
  std::array<quic::UdpAddress, kReceiveMessages> from{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kReceiveMessages>
      control{};
  std::size_t total = 0;
  // What a bounded queue would have held: the first datagrams that came since the last call.
  std::size_t room = queue_bound_ > 0 ? queue_bound_ : SIZE_MAX;
  // A bounded queue drains what waits, else what came meanwhile would count against the next
  // call's room.
  const int rounds = queue_bound_ > 0 ? INT_MAX : 4;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < kReceiveMessages; ++i) {
      iov[i] = {in_.data() + i * kReceiveMessageSize, kReceiveMessageSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    int n = ::recvmmsg(fd_, msgs.data(), kReceiveMessages, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    received_.clear();
    received_from_.clear();
    for (int i = 0; i < n; ++i) {
      // Datagrams the system coalesced (GRO) arrive as one message of equal-sized segments,
      // the last of which may be shorter.
      const std::size_t length = msgs[i].msg_len;
      const std::size_t step = std::max<std::size_t>(
          1,
          base::CoalescedSegmentSize(msgs[i].msg_hdr).value_or(std::max<std::size_t>(length, 1)));
      from[i].length = msgs[i].msg_hdr.msg_namelen;
      std::uint8_t* base = in_.data() + static_cast<std::size_t>(i) * kReceiveMessageSize;
      std::size_t off = 0;
      do {
        received_.push_back(
            std::as_writable_bytes(std::span(base + off, std::min(step, length - off))));
        received_from_.push_back(&from[i]);
        off += step;
      } while (off < length);
    }
    if (received_.size() > room) {
      queue_drops_ += received_.size() - room;
      received_.resize(room);
      received_from_.resize(room);
    }
    room -= received_.size();
    total += received_.size();
    if (!silent_.load()) {
      if (key_) key_->ApplyEach(received_);
      for (std::size_t k = 0; k < received_.size(); ++k) {
        auto* d = reinterpret_cast<std::uint8_t*>(received_[k].data());
        fn(std::span(d, received_[k].size()), *received_from_[k]);
      }
    }
    if (static_cast<std::size_t>(n) < kReceiveMessages) break;
  }
  return total;
}

void QuicUdpEndpoint::Commit(std::size_t length, const quic::UdpAddress& to) {
  out_len_[count_] = length;
  out_to_[count_] = to;
  if (++count_ == kBatch) Flush();
}

void QuicUdpEndpoint::Flush() {
  if (silent_.load()) count_ = 0;
  if (key_ && count_ > 0) {
    std::array<std::span<std::byte>, kBatch> queued;
    for (std::size_t i = 0; i < count_; ++i) {
      queued[i] = std::as_writable_bytes(std::span(out_[i].data(), out_len_[i]));
    }
    key_->ApplyEach(std::span(queued).first(count_));
  }
  std::size_t done = 0;
  while (done < count_) done += SendFrom(done);
  count_ = 0;
}

std::size_t QuicUdpEndpoint::SendFrom(std::size_t first) {
  // Runs of datagrams to one peer of one size (the last of a run may be shorter) go as one
  // segmented send each, while the system takes them; else one message per datagram.
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  alignas(cmsghdr) std::array<std::array<char, base::kSegmentControlSpace>, kBatch> control{};
  std::array<std::size_t, kBatch> run_start{};
  std::size_t runs = 0;
  for (std::size_t i = first; i < count_;) {
    const std::size_t segment = out_len_[i];
    std::size_t n = 1, bytes = segment;
    while (segmentation_ && i + n < count_ && out_to_[i + n] == out_to_[i] &&
           out_len_[i + n] <= segment && bytes + out_len_[i + n] <= kMaxSegmentedBytes &&
           out_len_[i + n - 1] == segment) {
      bytes += out_len_[i + n];
      ++n;
    }
    for (std::size_t k = 0; k < n; ++k) iov[i + k] = {out_[i + k].data(), out_len_[i + k]};
    msghdr& h = msgs[runs].msg_hdr;
    h.msg_name = &out_to_[i].storage;
    h.msg_namelen = out_to_[i].length;
    h.msg_iov = &iov[i];
    h.msg_iovlen = n;
    if (n > 1) base::SetSendSegmentSize(h, control[runs], segment);
    run_start[runs++] = i;
    i += n;
  }
  std::size_t sent_runs = 0;
  int stalls = 0;
  while (sent_runs < runs) {
    int n = ::sendmmsg(fd_, msgs.data() + sent_runs, static_cast<unsigned>(runs - sent_runs),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent_runs += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK) && stalls++ < 100) {
      // The send buffer is full: wait for room rather than lose the datagrams.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    if (msgs[sent_runs].msg_hdr.msg_iovlen > 1 &&
        (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      // No segmentation offload here: this run and the rest again, one by one.
      segmentation_ = false;
      return run_start[sent_runs] - first;
    }
    // Anything else (an unreachable peer, say) loses this run only; QUIC recovers.
    ++sent_runs;
  }
  return count_ - first;
}

void QuicUdpEndpoint::SendNow(std::span<std::uint8_t> datagram, const quic::UdpAddress& to) {
  if (silent_.load()) return;
  if (key_) key_->Apply(std::as_writable_bytes(datagram));
  ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
           to.length);
}

}  // namespace testnode
