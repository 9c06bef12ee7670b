#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/tcp.h"

namespace tunnelcore::proxy {

// Stands between the accept loop and the workers. An accepted connection waits here, on one
// thread for all, until it has bytes to read, so connections that stay silent hold no worker;
// and every connection whose request (SOCKS5) or request head (HTTP) is not complete within the
// limit is closed, silent or half-sent, which also wakes a worker still reading it.
class HandshakeGuard {
 public:
  using Now = std::function<Clock::time_point()>;
  // Takes a connection that has bytes to read; on the guard's thread, so it must not block.
  using Ready = std::function<void(std::shared_ptr<TcpConn>)>;

  HandshakeGuard(Clock::duration limit, Now now, Ready ready);
  // Stop.
  ~HandshakeGuard();
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  Status Start();
  // Ends the thread and closes the connections still silent.
  void Stop();

  // Never blocks.
  void Admit(std::shared_ptr<TcpConn> conn);
  // The request head of `conn` is complete: the limit no longer applies. Idempotent.
  void Complete(const Conn* conn);

  // Connections waiting for their first bytes, and all whose head is not yet complete.
  std::size_t Silent() const;
  std::size_t Pending() const;

 private:
  struct Entry {
    std::shared_ptr<TcpConn> silent;  // held here until it has bytes to read
    std::weak_ptr<TcpConn> served;    // then a worker holds it
    Clock::time_point deadline;
  };
  void Run();
  void Wake();

  const Clock::duration limit_;
  const Now now_;
  const Ready ready_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // over the maps; never held while a connection is handed on or closed
  std::unordered_map<const Conn*, Entry> entries_;
  std::unordered_map<int, const Conn*> silent_by_fd_;
};

// While it lives, RequestHeadComplete on this thread completes `conn` at `guard`; at its end it
// does so anyway, so no entry outlives the connection's service.
class ServingRequestHead {
 public:
  ServingRequestHead(HandshakeGuard* guard, const Conn* conn);
  ~ServingRequestHead();
  ServingRequestHead(const ServingRequestHead&) = delete;
  ServingRequestHead& operator=(const ServingRequestHead&) = delete;
};

// The request head of the connection this thread serves is complete (called by the SOCKS5 and
// HTTP handlers once they have read it).
void RequestHeadComplete();

}  // namespace tunnelcore::proxy
