/*
 * Wakeup is built on an eventfd, and WaitReady uses ppoll to watch one descriptor and a wake-up
 * together. Notify adds to the eventfd counter, and Drain reads it back, taking the whole count in
 * latch mode or one unit in semaphore mode. WaitReady drains the wake-up itself when it fired.
 */
#include "base/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Wakeup::Wakeup(Mode mode)
    : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | (mode == Mode::kCounted ? EFD_SEMAPHORE : 0))) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Notify(std::uint64_t count) const {
  // A zero count adds nothing to the counter and would not wake a poller.
  if (fd_ < 0 || count == 0) return;
  [[maybe_unused]] auto n = ::write(fd_, &count, sizeof count);
}

void Wakeup::Drain() const {
  if (fd_ < 0) return;
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

Readiness WaitReady(int fd, short events, const Wakeup* wakeup, int timeout_ms) {
  // Any negative millisecond value becomes -1 ns, which means no limit.
  return WaitReady(fd, events, wakeup,
                   timeout_ms < 0
                       ? std::chrono::nanoseconds(-1)
                       : std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms)));
}

Readiness WaitReady(int fd, short events, const Wakeup* wakeup, std::chrono::nanoseconds timeout) {
  // The watched descriptor goes first and the wake-up second. watched and wake record the index
  // each one landed at.
  pollfd fds[2];
  nfds_t count = 0;
  int watched = -1, wake = -1;
  if (fd >= 0) {
    watched = static_cast<int>(count);
    fds[count++] = pollfd{fd, events, 0};
  }
  if (wakeup != nullptr && wakeup->Valid()) {
    wake = static_cast<int>(count);
    fds[count++] = pollfd{wakeup->Fd(), POLLIN, 0};
  }
  Readiness r;
  timespec limit{};
  // For example, 1.5 ms is 1,500,000 ns, which gives 0 s and 1,500,000 ns. A negative timeout
  // leaves a null limit and waits without bound.
  if (timeout.count() >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  }
  const int rc =
      ::ppoll(count > 0 ? fds : nullptr, count, timeout.count() >= 0 ? &limit : nullptr, nullptr);
  if (rc < 0) {
    // EINTR gives an empty result like a timeout, so the caller's loop simply goes round again.
    if (errno != EINTR) r.error = errno;
    return r;
  }
  if (rc == 0) return r;
  if (watched >= 0) r.events = fds[watched].revents;
  if (wake >= 0 && (fds[wake].revents & POLLIN) != 0) {
    // The notification is taken here, so the next wait does not return at once because of it.
    wakeup->Drain();
    r.woken = true;
  }
  return r;
}

}  // namespace base
