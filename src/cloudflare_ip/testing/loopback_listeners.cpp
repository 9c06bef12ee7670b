/*
 * Builds loopback TCP listeners for tests that all share one port. Answering addresses accept each
 * connection on a background thread and close it at once. Silent addresses have an accept queue of
 * length 0 that is already filled by a held client connection, so a further connect is not
 * accepted. Make takes the port from the first listener's kernel-chosen bind and starts over when
 * a later address has that port taken. The destructor wakes the accept thread through an eventfd,
 * joins it, then closes every socket.
 */
#include "cloudflare_ip/testing/loopback_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace edge_testing {
namespace {

// Throws std::invalid_argument carrying the text itself when it is not a dotted IPv4 address.
sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::invalid_argument(ip);
  return a;
}

// A listening socket on ip:port, or -1 when the port is taken there.
int Listen(const std::string& ip, std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port the kernel assigned, needed because the first listener is bound to port 0.
std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

std::vector<std::string> LoopbackRange(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const int n = first + i;
    out.push_back("127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  }
  return out;
}

std::unique_ptr<LoopbackListeners> LoopbackListeners::Make(
    const std::vector<std::string>& answering, const std::vector<std::string>& silent) {
  std::unique_ptr<LoopbackListeners> self(new LoopbackListeners());
  // Every address must bind the same port, but a port free on the first address may be taken on a
  // later one, so all sockets are closed and up to 20 fresh attempts are made.
  for (int attempt = 0; attempt < 20; ++attempt) {
    CloseAll(self->answering_fds_);
    CloseAll(self->silent_fds_);
    std::uint16_t port = 0;
    bool ok = true;
    const auto open = [&](const std::string& ip, int backlog, std::vector<int>& into) {
      if (!ok) return;
      const int fd = Listen(ip, port, backlog);
      if (fd < 0) {
        ok = false;
        return;
      }
      // The first bind uses port 0, and the kernel's pick becomes the port for every later
      // address.
      if (port == 0) port = PortOf(fd);
      into.push_back(fd);
    };
    for (const auto& ip : answering) open(ip, 4096, self->answering_fds_);
    for (const auto& ip : silent) open(ip, 0, self->silent_fds_);
    if (ok) {
      self->port_ = port;
      break;
    }
  }
  // port_ is still 0 only when every attempt failed.
  if (self->port_ == 0) throw std::runtime_error("no common loopback port");

  // One established connection fills an accept queue of length 0; the listener then turns
  // readable, which shows the kernel counted it.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(silent[i], self->port_);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot fill the accept queue of " + silent[i]);
    }
    self->filler_fds_.push_back(client);
    pollfd p{self->silent_fds_[i], POLLIN, 0};
    // Waits up to 10 s for the listener to turn readable.
    if (::poll(&p, 1, 10000) != 1) throw std::runtime_error("accept queue not filled");
  }

  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  self->thread_ = std::thread([s = self.get()] { s->AcceptLoop(); });
  return self;
}

void LoopbackListeners::AcceptLoop() {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  for (int fd : answering_fds_) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    // Errors such as EINTR just retry the poll.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Any event on the eventfd, which only the destructor writes, ends the loop.
    if (fds[0].revents != 0) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        const int conn = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) ::close(conn);
      }
    }
  }
}

LoopbackListeners::~LoopbackListeners() {
  // The thread is joined before any descriptor is closed, so it never polls sockets that are
  // already closed.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  CloseAll(answering_fds_);
  CloseAll(silent_fds_);
  CloseAll(filler_fds_);
}

}  // namespace edge_testing
