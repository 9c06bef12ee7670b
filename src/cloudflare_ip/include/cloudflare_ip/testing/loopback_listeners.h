#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace edge_testing {

// TCP listeners on loopback addresses (127.0.0.x), all on one port. Answering listeners accept
// and close every connection; silent ones have a full accept queue, so the kernel drops new
// handshakes and a connect to them only ends at its time-out.
class LoopbackListeners {
 public:
  static std::unique_ptr<LoopbackListeners> Make(const std::vector<std::string>& answering,
                                                 const std::vector<std::string>& silent);
  ~LoopbackListeners();
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  LoopbackListeners() = default;
  void AcceptLoop();

  std::uint16_t port_ = 0;
  std::vector<int> answering_fds_;
  std::vector<int> silent_fds_;
  std::vector<int> filler_fds_;
  int wake_fd_ = -1;
  std::thread thread_;
};

// "127.0.0.<first>" ... for count addresses.
std::vector<std::string> LoopbackRange(int first, int count);

}  // namespace edge_testing
