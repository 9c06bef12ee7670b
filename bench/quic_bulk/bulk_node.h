#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/error.h"
#include "testing/test_ca.h"

namespace quic_bulk {

// The test node serving bulk transfers (see bulk_protocol.h) in a child process, so that the
// CPU time the benchmark reads for itself is the client's alone. Start it before the process has
// any other thread. Destroying it stops the child.
class BulkNodeProcess {
 public:
  // cpu: the processor the child is pinned to, if any.
  static tunnelcore::Result<std::unique_ptr<BulkNodeProcess>> Start(
      const testing_fixtures::KeyPair& pair, std::optional<int> cpu);
  ~BulkNodeProcess();
  BulkNodeProcess(const BulkNodeProcess&) = delete;
  BulkNodeProcess& operator=(const BulkNodeProcess&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  BulkNodeProcess(pid_t pid, int control_fd, std::uint16_t port)
      : pid_(pid), control_fd_(control_fd), port_(port) {}
  pid_t pid_;
  int control_fd_;  // closing it tells the child to stop
  std::uint16_t port_;
};

// Pins the calling process to one processor; false when the system refuses.
bool PinToCpu(int cpu);

}  // namespace quic_bulk
