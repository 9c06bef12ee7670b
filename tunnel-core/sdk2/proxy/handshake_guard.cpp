/*
 * Accepted connections wait in one epoll set served by a single thread (Run) until their first
 * bytes arrive. Collect gathers those bytes into the entry's head, sends the SOCKS5 method
 * selection once the greeting is seen, and when the scanner reports the request complete (or
 * kMaxCollected is reached) hands the connection and its head to ready_. The entry remains
 * afterwards with only a weak pointer, so its deadline still holds until the worker's
 * ServingRequestHead or RequestHeadComplete calls Complete. Periodic sweeps close whatever passed
 * its deadline. mu_ guards both maps, and every hand-off and close happens after it is released.
 */
#include "sdk2/proxy/handshake_guard.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::proxy {
namespace {

// How often the limit is checked; the limit is seconds long, so this is its precision. A busy
// loop wakes far more often than this, and each check walks every entry.
constexpr int kSweepMs = 100;
// epoll_wait may return far more often than this, so sweeps are spaced by time rather than by loop
// passes.
constexpr auto kSweepEvery = std::chrono::milliseconds(kSweepMs);

// SOCKS5 version 5 choosing method 0x00, no authentication.
constexpr std::array<std::byte, 2> kMethodSelection = {std::byte{0x05}, std::byte{0x00}};

// Lets a worker thread reach its guard and connection without either being passed down through the
// handlers.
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

// Must succeed before Admit, which adds descriptors to epoll_fd_. Any descriptor already opened
// when a later step fails is closed by the destructor.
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

// Adding to the eventfd counter makes epoll_wait return, so Run sees stopping_ without waiting out
// its timeout.
void HandshakeGuard::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// The exchange lets only the first call act, the destructor's included. The thread is joined
// before the maps are cleared, so no Collect is still using an entry. Only connections still
// collecting are closed; those already handed to workers keep running.
void HandshakeGuard::Stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  std::vector<std::shared_ptr<TcpConn>> collecting;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : entries_) {
      if (entry.collecting) collecting.push_back(std::move(entry.collecting));
    }
    entries_.clear();
    collecting_by_fd_.clear();
  }
  for (auto& c : collecting) c->Close();
}

// Returns false only when kMaxPending connections are already collecting; that count excludes
// connections already handed on.
bool HandshakeGuard::Admit(std::shared_ptr<TcpConn> conn) {
  const int fd = conn->NativeHandle();
  const Conn* key = conn.get();
  bool full = false;
  {
    std::lock_guard lock(mu_);
    full = collecting_by_fd_.size() >= kMaxPending;
    if (!stopping_.load() && !full) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        // With a limit of 30 s, a connection admitted at t survives a sweep at t+29 s and is
        // closed by the first sweep at or after t+30 s.
        Entry& entry = entries_[key];
        entry.collecting = std::move(conn);
        entry.deadline = now_() + limit_;
        collecting_by_fd_[fd] = key;
        return true;
      }
    }
  }
  if (full) {
    event::TriggerEvent("proxy_error",
                        fmt::format("Accept error: {} connections are waiting for their request "
                                    "already, closing this one",
                                    kMaxPending));
    conn->Close();
    return false;
  }
  // Stopped, or the descriptor cannot be watched: served at once, limit or not.
  if (!stopping_.load()) {
    // No entry is created, so no deadline applies to this connection.
    ready_(std::move(conn), {});
  } else {
    conn->Close();
  }
  return true;
}

// Entries still collecting are left alone, so only a handed-on connection can leave the map this
// way.
void HandshakeGuard::Complete(const Conn* conn) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(conn);
  if (it == entries_.end() || it->second.collecting) return;
  entries_.erase(it);
}

std::size_t HandshakeGuard::Collecting() const {
  std::lock_guard lock(mu_);
  return collecting_by_fd_.size();
}

std::size_t HandshakeGuard::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

HandshakeGuard::Outcome HandshakeGuard::Collect(Entry& entry) {
  TcpConn& conn = *entry.collecting;
  std::vector<std::byte>& bytes = entry.head.bytes;
  std::array<std::byte, kMaxCollected> chunk;
  const std::size_t room = kMaxCollected - bytes.size();
  // room is never zero, because an entry is handed on once it holds kMaxCollected bytes.
  const ssize_t n = ::recv(conn.NativeHandle(), chunk.data(), room, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return Outcome::kWaiting;
  }
  if (n <= 0) {
    // The client ended or reset before its request was whole. With nothing sent there is nothing
    // to answer; otherwise its handler reads what came and then finds the end, and reports it.
    return bytes.empty() ? Outcome::kClosed : Outcome::kReady;
  }
  bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  const RequestHeadScanner::Progress progress = entry.scanner.Scan(bytes);
  // The answer goes out only once, and the flag travels with the head handed on.
  if (progress.greeted && !entry.head.methods_answered) {
    // Two bytes into a socket that has sent nothing yet always fit its buffer.
    if (::send(conn.NativeHandle(), kMethodSelection.data(), kMethodSelection.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(kMethodSelection.size())) {
      return Outcome::kClosed;
    }
    entry.head.methods_answered = true;
  }
  // Any bytes past the cap stay in the socket for the handler to read.
  if (progress.complete || bytes.size() >= kMaxCollected) return Outcome::kReady;
  return Outcome::kWaiting;
}

void HandshakeGuard::Run() {
  std::array<epoll_event, 64> events;
  std::vector<std::pair<std::shared_ptr<TcpConn>, ReadHead>> ready;
  std::vector<std::shared_ptr<TcpConn>> closing;
  Clock::time_point next_sweep{};
  while (!stopping_.load()) {
    const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kSweepMs);
    // With EINTR, n is negative, so the loop below runs zero times.
    if (n < 0 && errno != EINTR) break;
    // The entries with bytes to read, found under the lock and read without it: only this
    // thread changes an entry that is collecting, and the map keeps its entries in place.
    std::vector<std::pair<int, Entry*>> readable;
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      // Reading resets the counter; otherwise the level-triggered wake descriptor would keep
      // waking the loop.
      if (fd == wake_fd_) {
        std::uint64_t value;
        [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
        continue;
      }
      std::lock_guard lock(mu_);
      if (auto at = collecting_by_fd_.find(fd); at != collecting_by_fd_.end()) {
        readable.emplace_back(fd, &entries_.at(at->second));
      }
    }
    std::vector<std::pair<int, Outcome>> outcomes;
    for (auto& [fd, entry] : readable) outcomes.emplace_back(fd, Collect(*entry));
    {
      std::lock_guard lock(mu_);
      for (auto& [fd, outcome] : outcomes) {
        if (outcome == Outcome::kWaiting) continue;
        auto at = collecting_by_fd_.find(fd);
        auto it = entries_.find(at->second);
        Entry& entry = it->second;
        // Removed from epoll before the hand-off, so this thread stops reading a socket the worker
        // now reads.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        collecting_by_fd_.erase(at);
        if (outcome == Outcome::kClosed) {
          closing.push_back(std::move(entry.collecting));
          entries_.erase(it);
          continue;
        }
        // The limit still applies to what its handler reads beyond the collected bytes.
        entry.served = entry.collecting;
        ready.emplace_back(std::move(entry.collecting), std::move(entry.head));
        entry.head = {};
      }
      const Clock::time_point now = now_();
      // Between sweeps the loop starts at end() and so visits nothing.
      const bool sweep = now >= next_sweep;
      if (sweep) next_sweep = now + kSweepEvery;
      for (auto it = sweep ? entries_.begin() : entries_.end(); it != entries_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        // An expired connection is closed whether it is silent or half-sent. A served one is
        // closed only if its worker still holds it, and closing it ends that worker's blocking
        // read.
        if (it->second.collecting) {
          const int fd = it->second.collecting->NativeHandle();
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          collecting_by_fd_.erase(fd);
          closing.push_back(std::move(it->second.collecting));
        } else if (auto served = it->second.served.lock()) {
          closing.push_back(std::move(served));
        }
        it = entries_.erase(it);
      }
    }
    // Run outside mu_, so a ready_ that calls Complete or Admit cannot deadlock.
    for (auto& [c, head] : ready) ready_(std::move(c), std::move(head));
    ready.clear();
    for (auto& c : closing) c->Close();
    closing.clear();
  }
}

ServingRequestHead::ServingRequestHead(HandshakeGuard* guard, const Conn* conn) {
  serving = {guard, conn};
}

// Completing at destruction means a handler that never reached RequestHeadComplete leaves no entry
// behind.
ServingRequestHead::~ServingRequestHead() {
  RequestHeadComplete();
  serving = {};
}

// Has no effect on threads that are not inside a ServingRequestHead.
void RequestHeadComplete() {
  if (serving.guard != nullptr) serving.guard->Complete(serving.conn);
}

}  // namespace tunnelcore::proxy
