/*
 * Measures one kernel TCP upload across a TunPath. A sink thread in the server namespace listens
 * on a kernel-chosen port and counts what it reads. A sender thread in the client namespace sets
 * the congestion control, connects, and sends until stopped. The main thread waits on two atomics
 * set by those threads, sleeps through the warm-up, then samples TCP_INFO every 50 ms. It ends the
 * connection with a reset, then joins both threads.
 */
#include "tcp_upload.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with the minimum RTT
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace ccmatrix {
namespace {

using Clock = std::chrono::steady_clock;

// Builds an IPv4 address with the port in network byte order.
sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

CellResult TcpUpload(TunPath& path, const std::string& congestion_control,
                     std::chrono::milliseconds warmup, std::chrono::milliseconds measure) {
  CellResult r;
  std::atomic<std::uint64_t> received{0};
  // -1 means not known yet, and the main thread polls until it changes; any other value is the
  // chosen port.
  std::atomic<int> listen_port{-1};  // 0: failed
  // Follows the same protocol as listen_port: -1 pending, 0 failed, otherwise the connected
  // socket.
  std::atomic<int> sender_fd{-1};
  std::atomic<bool> stop{false};
  // Written by the sender before it stores 0 in sender_fd, and read only after that thread is
  // joined.
  std::string error;

  std::thread sink = path.RunIn(TunPath::Side::kServer, [&] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
    sockaddr_in a = Address(TunPath::kServerIp, 0);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      listen_port = 0;
      if (l >= 0) ::close(l);
      return;
    }
    listen_port = ntohs(a.sin_port);
    // Only one connection is accepted, so the listener is closed right after.
    int c = ::accept(l, nullptr, nullptr);
    ::close(l);
    if (c < 0) return;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    ::close(c);
  });
  while (listen_port < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (listen_port == 0) {
    sink.join();
    r.error = "sink: cannot listen";
    return r;
  }

  std::thread sender = path.RunIn(TunPath::Side::kClient, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The algorithm is set before connect; the call fails when the kernel lacks it, which skips
    // the cell with errno's text.
    if (s < 0 || ::setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, congestion_control.data(),
                              static_cast<socklen_t>(congestion_control.size())) != 0) {
      error = "TCP_CONGESTION " + congestion_control + ": " + std::strerror(errno);
      sender_fd = 0;
      if (s >= 0) ::close(s);
      return;
    }
    sockaddr_in a = Address(TunPath::kServerIp, static_cast<std::uint16_t>(listen_port.load()));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      sender_fd = 0;
      ::close(s);
      return;
    }
    sender_fd = s;
    std::vector<char> buf(256 * 1024);
    while (!stop) {
      // MSG_NOSIGNAL turns a write to a reset connection into an error return instead of SIGPIPE,
      // and that error ends the loop.
      if (::send(s, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  while (sender_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (sender_fd == 0) {
    sender.join();
    // Unblock the sink's accept with a connection of our own.
    std::thread poke = path.RunIn(TunPath::Side::kServer, [&] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Address(TunPath::kServerIp, static_cast<std::uint16_t>(listen_port.load()));
      (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(s);
    });
    poke.join();
    sink.join();
    r.error = error;
    return r;
  }

  std::this_thread::sleep_for(warmup);
  const std::uint64_t start_bytes = received;
  const auto start = Clock::now();
  double rtt_sum = 0;
  int rtt_n = 0;
  double min_rtt = 0;
  while (Clock::now() - start < measure) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tcp_info info{};
    socklen_t len = sizeof info;
    // tcpi_rtt and tcpi_min_rtt are in microseconds, so 40,500 becomes 40.5 ms.
    if (::getsockopt(sender_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_rtt > 0) {
      rtt_sum += info.tcpi_rtt / 1000.0;
      ++rtt_n;
      if (info.tcpi_min_rtt > 0) min_rtt = info.tcpi_min_rtt / 1000.0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t bytes = received - start_bytes;
  // Ends with a reset, so the sink does not wait for what is still buffered.
  stop = true;
  // A linger of zero seconds makes the close send a reset. shutdown makes a blocked send fail, so
  // the sender leaves its loop and can be joined.
  linger lg{1, 0};
  ::setsockopt(sender_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(sender_fd, SHUT_RDWR);
  sender.join();
  ::close(sender_fd);
  // The sink's read returns zero or an error once the connection is gone, which ends its loop.
  sink.join();
  r.ok = true;
  r.goodput_bits_per_second = static_cast<double>(bytes) * 8 / seconds;
  r.rtt_ms = rtt_n ? rtt_sum / rtt_n : 0;
  r.min_rtt_ms = min_rtt;
  return r;
}

}  // namespace ccmatrix
