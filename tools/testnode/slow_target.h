#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/tcp.h"

namespace testnode {

// A loopback TCP target for the relays' tests: takes one connection with a small receive buffer,
// reads nothing until StartReading, then reads to the connection's end, counting the bytes and,
// when told what to expect, checking each one.
class SlowTarget {
 public:
  using Expected = std::function<std::byte(std::size_t offset)>;

  explicit SlowTarget(Expected expected = nullptr)
      : listener_(tunnelcore::TcpListener::Listen("127.0.0.1", 0).value()),
        expected_(std::move(expected)),
        thread_([this] { Run(); }) {}
  ~SlowTarget() {
    listener_->Close();
    Join();
  }
  SlowTarget(const SlowTarget&) = delete;
  SlowTarget& operator=(const SlowTarget&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }
  void StartReading() { start_reading_.Fire(); }
  // Waits until the connection has ended (or none came and the target was closed).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Close() { listener_->Close(); }
  std::size_t Received() const { return received_.load(); }
  bool InOrder() const { return in_order_.load(); }

 private:
  static constexpr std::size_t kReadSize = 64 * 1024;

  void Run() {
    auto conn = listener_->Accept();
    if (!conn) return;
    const int small = 64 * 1024;
    setsockopt((*conn)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    start_reading_.Wait();
    std::vector<std::byte> buf(kReadSize);
    for (;;) {
      auto r = (*conn)->Read(buf);
      if (expected_) {
        const std::size_t at = received_.load();
        for (std::size_t i = 0; i < r.count; ++i) {
          if (buf[i] != expected_(at + i)) in_order_ = false;
        }
      }
      received_ += r.count;
      if (r.error) break;
    }
    (*conn)->Close();
  }

  std::unique_ptr<tunnelcore::TcpListener> listener_;
  Expected expected_;
  tunnelcore::Signal start_reading_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> in_order_{true};
  std::thread thread_;  // last: it starts once everything above is set up
};

}  // namespace testnode
