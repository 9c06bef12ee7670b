/*
 * Wraps a nonblocking Linux UDP descriptor so that callers get blocking reads and writes, each
 * bounded by its own deadline and cut short by Close. UdpAddress holds a raw sockaddr_storage plus
 * its used length, parsed from a literal IP or resolved from host:port. Batch writes go through
 * SendSegmented while the atomic segmentation_ flag holds; otherwise they go through SendEach,
 * which SendSegmented also falls back to for one run, or for good after some errors. When Bind
 * manages to enable receive coalescing, every read goes through ReadCoalesced, which hands out the
 * datagrams ReceiveCoalesced split into held_ before it asks the system again. Each loop checks
 * closed_ first and parks in WaitReady when the descriptor has nothing.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/host_port.h"
#include "base/udp_coalesced.h"
#include "base/wakeup.h"
#include "quic/datagram_socket.h"

namespace quic {
namespace {

using base::Clock;
using base::Error;
using base::kNoDeadline;
using base::PollTimeout;

// The most datagrams one system call carries. Segmentation offload takes at most 64 segments and
// one IP packet's worth of bytes.
constexpr std::size_t kMaxBatch = 64;
// Sixty-four 1200-byte datagrams would be 76800 bytes, over this cap, so a run of 1200-byte
// datagrams stops at 50 (50 × 1200 = 60000).
constexpr std::size_t kMaxSegmentedBytes = 60000;
// Coalesced messages one receive call takes, each with room for the largest UDP payload.
constexpr std::size_t kCoalescedMessages = 4;
// The receive area is these four slots end to end, 4 × 65536 = 262144 bytes; message i always
// lands at offset i × 65536.
constexpr std::size_t kCoalescedMessageSize = 65536;

// Errors after which the same call is tried again: EINTR at once, the other two after WaitReady.
bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// Tries IPv4 first, then IPv6, on the same storage; the length set marks which family was parsed
// and is part of what operator== compares. Host names are not looked up here and fail as invalid.
base::Result<UdpAddress> UdpAddress::FromIpPort(const std::string& ip, std::uint16_t port) {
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
  return base::Failf("invalid IP address: {}", ip);
}

// getaddrinfo is given no service, so the port from SplitHostPort is written into the copied
// address afterwards, in network byte order.
base::Result<UdpAddress> UdpAddress::Resolve(const std::string& host_port) {
  auto split = base::SplitHostPort(host_port);
  if (!split) return std::unexpected(split.error());
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  // An IPv4 result is preferred wherever it sits in the list; with none, the first result is
  // taken, whatever its family.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  UdpAddress out;
  // The copy must come before freeaddrinfo, which releases the memory pick points into.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.length = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(found);
  if (out.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  }
  return out;
}

std::uint16_t UdpAddress::Port() const {
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  // Zero for any family other than IPv4 and IPv6.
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
    // An address of another family prints as the empty string rather than as host:port.
    return {};
  }
  return base::JoinHostPort(buf, Port());
}

bool UdpAddress::operator==(const UdpAddress& other) const {
  // Compares raw bytes up to length, so two addresses are equal only when family, port, address
  // and any padding within that length all match.
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

UdpSocket::UdpSocket(int fd, UdpAddress local, bool coalescing)
    : fd_(fd),
      local_(local),
      read_deadline_(kNoDeadline),
      write_deadline_(kNoDeadline),
      coalescing_(coalescing) {
  // Only a coalescing socket needs the receive area; ReceiveCoalesced fills it and held_ entries
  // point into it by offset.
  if (coalescing_) coalesced_.resize(kCoalescedMessages * kCoalescedMessageSize);
}

// The descriptor is closed here and nowhere else; Close only marks the socket closed and wakes
// readers.
UdpSocket::~UdpSocket() { ::close(fd_); }

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const std::string& ip,
                                                         std::uint16_t port) {
  auto address = UdpAddress::FromIpPort(ip, port);
  if (!address) return std::unexpected(address.error());
  // Nonblocking because every wait goes through WaitReady with its own timeout and wake-up; the
  // family follows the parsed address.
  int fd = ::socket(address->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("listen udp {}: {}", address->ToString(), std::strerror(errno));
  // 4 << 20 is 4 MiB for each direction; failures of these options are ignored, leaving the system
  // defaults.
  int size = 4 << 20;  // room for bursts of a fast connection
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // QUIC datagrams are never fragmented (RFC 9000 section 14): a path MTU probe that does not fit
  // must be lost, not carried in pieces.
  if (address->storage.ss_family == AF_INET) {
    int mode = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
  } else {
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
  }
  // A burst's datagrams may come coalesced, one system call for many.
  int on = 1;
  // Coalescing is on only when the kernel accepts UDP_GRO; this result fixes, for the socket's
  // life, whether reads use the held buffer.
  const bool coalescing = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (::bind(fd, address->data(), address->length) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return base::Failf("listen udp {}: bind: {}", address->ToString(), std::strerror(err));
  }
  // getsockname reports the port the system picked when port was 0, which the tests rely on to
  // address each other.
  UdpAddress local;
  local.length = sizeof local.storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, local, coalescing));
}

// Returns false only when a deadline is set and its poll timeout is already zero; otherwise it
// waits once for readiness, the timeout or (for readers) a wake-up, and returns true so the caller
// retries and rechecks closed_ and the deadline.
bool UdpSocket::WaitReady(short events, const std::atomic<Clock::rep>& deadline) {
  Clock::rep d = deadline.load();
  int timeout = PollTimeout(d);
  if (timeout == 0 && d != kNoDeadline) return false;
  // Readers also wake for a new deadline or Close; the wake-ups are theirs to take.
  const bool reading = events == POLLIN;
  // Writers wait without wake_, so a writer already in poll wakes only on POLLOUT or its own
  // timeout.
  base::WaitReady(fd_, events, reading ? &wake_ : nullptr, timeout);
  return true;
}

base::Result<std::size_t> UdpSocket::WriteTo(std::span<std::byte> datagram, const UdpAddress& to) {
  for (;;) {
    // Checked on every pass, so Close stops a writer at its next retry.
    if (closed_.load()) return std::unexpected(base::ClosedConn());
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         to.data(), to.length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Failf("write udp {}->{}: {}", local_.ToString(), to.ToString(),
                         std::strerror(errno));
    }
    // EAGAIN means the send buffer is full: wait for room, or give up once the write deadline has
    // passed.
    if (!WaitReady(POLLOUT, write_deadline_)) {
      return std::unexpected(base::DeadlineExceeded());
    }
  }
}

base::Result<std::size_t> UdpSocket::WriteBatchTo(std::span<const std::span<std::byte>> datagrams,
                                                  const UdpAddress& to) {
  // The flag is read on each call; once SendSegmented clears it, every later batch goes through
  // sendmmsg.
  if (segmentation_.load()) return SendSegmented(datagrams, to);
  return SendEach(datagrams, to);
}

base::Result<std::size_t> UdpSocket::SendSegmented(std::span<const std::span<std::byte>> datagrams,
                                                   const UdpAddress& to) {
  // Counts datagrams, not bytes; once any went out, a later failure returns that count instead of
  // an error.
  std::size_t sent = 0;
  std::array<iovec, kMaxBatch> iov;
  alignas(cmsghdr) std::array<char, base::kSegmentControlSpace> control{};
  while (sent < datagrams.size()) {
    // A run of equal sizes, the last of which may be shorter, goes as one segmented send.
    const std::size_t segment = datagrams[sent].size();
    std::size_t count = 0, bytes = 0;
    while (sent + count < datagrams.size() && count < kMaxBatch) {
      const std::size_t size = datagrams[sent + count].size();
      if (size > segment || bytes + size > kMaxSegmentedBytes) break;
      iov[count] = {datagrams[sent + count].data(), size};
      bytes += size;
      ++count;
      if (size < segment) break;
    }
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = to.length;
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    // A run of one goes out as a plain sendmsg with no segment-size control message.
    if (count > 1) base::SetSendSegmentSize(msg, control, segment);
    for (;;) {
      if (closed_.load()) {
        // Close between runs reports what already went out, and fails only when nothing did.
        if (sent == 0) return std::unexpected(base::ClosedConn());
        return sent;
      }
      if (::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        // A successful sendmsg takes the whole run, so all count datagrams are counted.
        sent += count;
        break;
      }
      const int err = errno;
      if (Transient(err)) {
        // EINTR retries at once; EAGAIN first waits for room.
        if (err != EINTR && !WaitReady(POLLOUT, write_deadline_)) {
          if (sent == 0) return std::unexpected(base::DeadlineExceeded());
          return sent;
        }
        continue;
      }
      if (count > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT ||
                        err == EOPNOTSUPP)) {
        // The run as single datagrams, so that one too large for the route (a path MTU probe)
        // fails alone. Without offload at all, plain batches from now on.
        if (err != EINVAL && err != EMSGSIZE) segmentation_.store(false);
        auto run = SendEach(datagrams.subspan(sent, count), to);
        // A failed fallback still reports the earlier runs as sent when there were any.
        if (!run) return sent == 0 ? run : base::Result<std::size_t>(sent);
        sent += *run;
        // A short fallback ends the batch there, so the returned count stays exact.
        if (*run < count) return sent;
        break;
      }
      if (sent == 0) {
        return base::Failf("write udp {}->{}: {}", local_.ToString(), to.ToString(),
                           std::strerror(err));
      }
      return sent;
    }
  }
  return sent;
}

base::Result<std::size_t> UdpSocket::SendEach(std::span<const std::span<std::byte>> datagrams,
                                              const UdpAddress& to) {
  // Each pass rebuilds the headers from sent, so a partial sendmmsg resumes at the first unsent
  // datagram; for example, 79 datagrams go as 64 and then 15.
  std::size_t sent = 0;
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(kMaxBatch, datagrams.size() - sent);
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = {datagrams[sent + i].data(), datagrams[sent + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[i].msg_hdr.msg_namelen = to.length;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    if (closed_.load()) {
      if (sent == 0) return std::unexpected(base::ClosedConn());
      return sent;
    }
    int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    // Only a negative result with a transient errno is retried; anything else ends the batch.
    if (n < 0 && Transient(err)) {
      if (err != EINTR && !WaitReady(POLLOUT, write_deadline_)) {
        if (sent == 0) return std::unexpected(base::DeadlineExceeded());
        return sent;
      }
      continue;
    }
    if (sent == 0) {
      return base::Failf("write udp {}->{}: {}", local_.ToString(), to.ToString(),
                         std::strerror(err));
    }
    return sent;
  }
  return sent;
}

base::Result<std::size_t> UdpSocket::ReadFrom(std::span<std::byte> buffer, UdpAddress& from) {
  // Even a single read goes through the held buffer on a coalescing socket, so datagrams split
  // from one message are handed out over later reads instead of being lost.
  if (coalescing_) {
    ReceivedDatagram slot{buffer, 0, {}};
    auto n = ReadCoalesced(std::span(&slot, 1));
    if (!n) return std::unexpected(n.error());
    from = slot.from;
    return slot.size;
  }
  for (;;) {
    if (closed_.load()) return std::unexpected(base::ClosedConn());
    // recvfrom overwrites from.length, so it is reset to the full storage size before every try.
    from.length = sizeof from.storage;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // ECONNREFUSED, left by an earlier send to a closed port, is treated as nothing to read and
    // waited past.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      return base::Failf("read udp {}: {}", local_.ToString(), std::strerror(errno));
    }
    if (!WaitReady(POLLIN, read_deadline_)) return std::unexpected(base::DeadlineExceeded());
  }
}

base::Result<std::size_t> UdpSocket::ReadBatch(std::span<ReceivedDatagram> slots) {
  const std::size_t count = std::min(kMaxBatch, slots.size());
  // An empty batch returns 0 without any system call or wait.
  if (count == 0) return 0;
  if (coalescing_) return ReadCoalesced(slots.first(count));
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  for (;;) {
    if (closed_.load()) return std::unexpected(base::ClosedConn());
    // Rebuilt on each pass because recvmmsg overwrote the name lengths on the last try.
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &slots[i].from.storage;
      msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.storage;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        // Only the first n slots are filled; the rest keep whatever they held.
        slots[i].size = msgs[i].msg_len;
        slots[i].from.length = msgs[i].msg_hdr.msg_namelen;
      }
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      return base::Failf("read udp {}: {}", local_.ToString(), std::strerror(errno));
    }
    if (!WaitReady(POLLIN, read_deadline_)) return std::unexpected(base::DeadlineExceeded());
  }
}

base::Result<std::size_t> UdpSocket::ReadCoalesced(std::span<ReceivedDatagram> slots) {
  for (;;) {
    if (closed_.load()) return std::unexpected(base::ClosedConn());
    // Held datagrams are served before any deadline check or system call, so a passed deadline
    // does not stop them.
    if (held_next_ < held_.size()) {
      std::size_t n = 0;
      for (; n < slots.size() && held_next_ < held_.size(); ++n, ++held_next_) {
        const Held& h = held_[held_next_];
        // A datagram longer than the slot is cut short, as the system cuts it.
        const std::size_t size = std::min(h.size, slots[n].buffer.size());
        std::memcpy(slots[n].buffer.data(), coalesced_.data() + h.offset, size);
        slots[n].size = size;
        slots[n].from = h.from;
      }
      return n;
    }
    auto received = ReceiveCoalesced();
    if (!received) return std::unexpected(received.error());
    // New datagrams are now held, so the loop goes back to hand them out.
    if (*received) continue;
    if (!WaitReady(POLLIN, read_deadline_)) return std::unexpected(base::DeadlineExceeded());
  }
}

base::Result<bool> UdpSocket::ReceiveCoalesced() {
  // Called only once held_ is drained, so clearing it drops nothing still owed to a caller.
  held_.clear();
  held_next_ = 0;
  std::array<iovec, kCoalescedMessages> iov;
  std::array<mmsghdr, kCoalescedMessages> msgs;
  std::array<UdpAddress, kCoalescedMessages> from;
  // Room in each message for one int-sized control message, the segment size.
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kCoalescedMessages>
      control;
  for (;;) {
    for (std::size_t i = 0; i < kCoalescedMessages; ++i) {
      iov[i] = {coalesced_.data() + i * kCoalescedMessageSize, kCoalescedMessageSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    int n = ::recvmmsg(fd_, msgs.data(), kCoalescedMessages, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        // One message of equal-sized segments, the last of which may be shorter.
        const std::size_t length = msgs[i].msg_len;
        // Example: an 11100-byte message with segment size 1200 yields entries at offsets 0, 1200,
        // … 10800: nine of 1200 bytes and a tenth of 300. Without a segment size the whole message
        // is one datagram, and the outer max with 1 keeps step nonzero so the loop below ends.
        const std::size_t step = std::max<std::size_t>(
            1,
            base::CoalescedSegmentSize(msgs[i].msg_hdr).value_or(std::max<std::size_t>(length, 1)));
        from[i].length = msgs[i].msg_hdr.msg_namelen;
        const std::size_t base = static_cast<std::size_t>(i) * kCoalescedMessageSize;
        std::size_t off = 0;
        // do/while keeps even an empty message as one zero-length datagram.
        do {
          held_.push_back({base + off, std::min(step, length - off), from[i]});
          off += step;
        } while (off < length);
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      return base::Failf("read udp {}: {}", local_.ToString(), std::strerror(errno));
    }
    // false means nothing was waiting (or only ECONNREFUSED), so ReadCoalesced goes on to wait on
    // the descriptor.
    return false;
  }
}

void UdpSocket::SetReadDeadline(Clock::time_point deadline) {
  // Stored as a raw count so it can be loaded atomically; the wake-up makes a reader already
  // blocked recompute its timeout.
  read_deadline_.store(deadline.time_since_epoch().count());
  wake_.Notify(2);
}

void UdpSocket::SetWriteDeadline(Clock::time_point deadline) {
  // No wake-up here: a writer already waiting keeps its old timeout until it wakes.
  write_deadline_.store(deadline.time_since_epoch().count());
}

void UdpSocket::Close() {
  // exchange makes a second Close a no-op; the descriptor stays open until destruction.
  if (closed_.exchange(true)) return;
  wake_.Notify(2);
}

}  // namespace quic
