#include "tunnel.h"

namespace tunnelcore::tunnel {
namespace {

std::atomic<std::shared_ptr<Tunnel>>& Slot() {
  static std::atomic<std::shared_ptr<Tunnel>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Tunnel> GlobalTunnel() { return Slot().load(); }

void SetGlobalTunnel(std::shared_ptr<Tunnel> tunnel) { Slot().store(std::move(tunnel)); }

void TunnelStop() {
  if (auto running = Slot().load()) {
    running->Stop();
    // Clear only if nobody installed another tunnel meanwhile.
    Slot().compare_exchange_strong(running, nullptr);
  }
}

}  // namespace tunnelcore::tunnel
