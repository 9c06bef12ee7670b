#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "path.h"
#include "pkg/error.h"

namespace ccmatrix {

// Two network namespaces joined by a TUN device in each, with this process forwarding IP packets
// between them through the same impairment model as the UDP relay (random loss, then a byte-
// limited queue drained at the rate, then the delay), so the kernel's TCP can run over the path
// the QUIC uploads see. Needs root, /dev/net/tun and `ip netns`.
class TunPath {
 public:
  enum class Side { kClient, kServer };

  static tunnelcore::Result<std::unique_ptr<TunPath>> Create(std::uint64_t seed);
  ~TunPath();
  TunPath(const TunPath&) = delete;
  TunPath& operator=(const TunPath&) = delete;

  static constexpr const char* kClientIp = "10.201.0.1";
  static constexpr const char* kServerIp = "10.201.0.2";

  void Set(const PathSpec& spec);
  // Runs fn on a new thread inside one side's namespace; sockets it makes belong there.
  std::thread RunIn(Side side, std::function<void()> fn) const;

 private:
  struct Direction;
  TunPath() = default;
  void Run();

  std::string ns_[2];
  int tun_[2] = {-1, -1};
  int ns_fd_[2] = {-1, -1};
  std::unique_ptr<Direction> dir_[2];  // 0: client to server
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ccmatrix
