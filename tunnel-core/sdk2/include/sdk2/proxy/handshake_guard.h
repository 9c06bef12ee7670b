#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/tcp.h"
#include "sdk2/proxy/request_head_scanner.h"

namespace tunnelcore::proxy {

// What a connection sent before its handler took it over.
struct ReadHead {
  std::vector<std::byte> bytes;   // the request so far, in order; the handler reads these first
  bool methods_answered = false;  // SOCKS5: the method selection 05 00 was written
};

// Stands between the accept loop and the workers. An accepted connection waits here, on one
// poll loop for all, while its request (SOCKS5 greeting and request) or request head (HTTP)
// arrives, and goes to a worker only once it is whole; so connections that stay silent or stop
// halfway hold no worker and no thread. The SOCKS5 method selection is answered here, since the
// client waits for it before it sends its request. Every connection whose request is not
// complete within the limit is closed, waiting here or (a head beyond what is collected here, an
// HTTP body) already with a worker, which that wakes.
class HandshakeGuard {
 public:
  using Now = std::function<Clock::time_point()>;
  // Takes a connection with what it sent; on the guard's thread, so it must not block.
  using Ready = std::function<void(std::shared_ptr<TcpConn>, ReadHead)>;

  // The bytes collected per connection. A longer request head (an HTTP request with large
  // headers) goes to a worker once this much has come, which reads the rest itself.
  static constexpr std::size_t kMaxCollected = 8 * 1024;
  // Connections collected at once. A connection accepted beyond it is closed at once with a
  // "proxy_error" event, so a flood of half-sent requests cannot grow memory without end.
  static constexpr std::size_t kMaxPending = 4096;

  HandshakeGuard(Clock::duration limit, Now now, Ready ready);
  // Stop.
  ~HandshakeGuard();
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  Status Start();
  // Ends the thread and closes the connections still collected here.
  void Stop();

  // Never blocks. False when the connection was refused (kMaxPending reached) and closed.
  bool Admit(std::shared_ptr<TcpConn> conn);
  // The request head of `conn` is complete: the limit no longer applies. Idempotent.
  void Complete(const Conn* conn);

  // Connections whose request is collected here, and all whose head is not yet complete.
  std::size_t Collecting() const;
  std::size_t Pending() const;

 private:
  struct Entry {
    std::shared_ptr<TcpConn> collecting;  // held here until its request is whole
    std::weak_ptr<TcpConn> served;        // then a worker holds it
    Clock::time_point deadline;
    ReadHead head;
    RequestHeadScanner scanner;
  };
  enum class Outcome { kWaiting, kReady, kClosed };
  void Run();
  void Wake();
  // Reads what the connection has and answers its greeting; whether it goes on waiting.
  static Outcome Collect(Entry& entry);

  const Clock::duration limit_;
  const Now now_;
  const Ready ready_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // over the maps; never held while a connection is handed on or closed
  std::unordered_map<const Conn*, Entry> entries_;
  std::unordered_map<int, const Conn*> collecting_by_fd_;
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
