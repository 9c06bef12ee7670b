#include "sdk2/proxy/handshake_guard.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tunnelcore::proxy {
namespace {

// How often the limit is checked; the limit is seconds long, so this is its precision.
constexpr int kSweepMs = 100;

struct Serving {
  HandshakeGuard* guard = nullptr;
  const Conn* conn = nullptr;
};
thread_local Serving serving;

}  // namespace

HandshakeGuard::HandshakeGuard(Clock::duration limit, Now now, Ready ready)
    : limit_(limit), now_(std::move(now)), ready_(std::move(ready)) {}

HandshakeGuard::~HandshakeGuard() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status HandshakeGuard::Start() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return Failf("epoll: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return Failf("epoll: {}", std::strerror(errno));
  }
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

void HandshakeGuard::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void HandshakeGuard::Stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  std::vector<std::shared_ptr<TcpConn>> silent;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : entries_) {
      if (entry.silent) silent.push_back(std::move(entry.silent));
    }
    entries_.clear();
    silent_by_fd_.clear();
  }
  for (auto& c : silent) c->Close();
}

void HandshakeGuard::Admit(std::shared_ptr<TcpConn> conn) {
  const int fd = conn->NativeHandle();
  const Conn* key = conn.get();
  {
    std::lock_guard lock(mu_);
    if (!stopping_.load()) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        entries_[key] = Entry{std::move(conn), {}, now_() + limit_};
        silent_by_fd_[fd] = key;
        return;
      }
    }
  }
  // Stopped, or the descriptor cannot be watched: served at once, limit or not.
  if (conn && !stopping_.load()) {
    ready_(std::move(conn));
  } else if (conn) {
    conn->Close();
  }
}

void HandshakeGuard::Complete(const Conn* conn) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conn);
  if (it == entries_.end() || it->second.silent) return;
  entries_.erase(it);
}

std::size_t HandshakeGuard::Silent() const {
  std::lock_guard lock(mu_);
  return silent_by_fd_.size();
}

std::size_t HandshakeGuard::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void HandshakeGuard::Run() {
  std::array<epoll_event, 64> events;
  std::vector<std::shared_ptr<TcpConn>> ready;
  std::vector<std::shared_ptr<TcpConn>> expired;
  while (!stopping_.load()) {
    const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kSweepMs);
    if (n < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd_) {
          std::uint64_t value;
          [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
          continue;
        }
        auto at = silent_by_fd_.find(fd);
        if (at == silent_by_fd_.end()) continue;
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        Entry& entry = entries_[at->second];
        entry.served = entry.silent;
        ready.push_back(std::move(entry.silent));
        silent_by_fd_.erase(at);
      }
      const Clock::time_point now = now_();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        if (it->second.silent) {
          const int fd = it->second.silent->NativeHandle();
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          silent_by_fd_.erase(fd);
          expired.push_back(std::move(it->second.silent));
        } else if (auto served = it->second.served.lock()) {
          expired.push_back(std::move(served));
        }
        it = entries_.erase(it);
      }
    }
    for (auto& c : ready) ready_(std::move(c));
    ready.clear();
    for (auto& c : expired) c->Close();
    expired.clear();
  }
}

ServingRequestHead::ServingRequestHead(HandshakeGuard* guard, const Conn* conn) {
  serving = {guard, conn};
}

ServingRequestHead::~ServingRequestHead() {
  RequestHeadComplete();
  serving = {};
}

void RequestHeadComplete() {
  if (serving.guard != nullptr) serving.guard->Complete(serving.conn);
}

}  // namespace tunnelcore::proxy
