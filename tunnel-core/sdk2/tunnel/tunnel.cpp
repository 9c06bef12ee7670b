#include "sdk2/tunnel/tunnel.h"

#include <mutex>
#include <utility>

namespace tunnelcore::tunnel {
namespace {

// A plain lock around the pointer: readers take one copy per use, which is all they need, and
// the lock is held only for that copy, never while a tunnel starts or stops.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Tunnel> tunnel;
};

Slot& TheSlot() {
  static Slot slot;
  return slot;
}

}  // namespace

std::shared_ptr<Tunnel> GlobalTunnel() {
  Slot& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  return slot.tunnel;
}

void SetGlobalTunnel(std::shared_ptr<Tunnel> tunnel) {
  Slot& slot = TheSlot();
  std::shared_ptr<Tunnel> previous;
  {
    std::lock_guard lock(slot.mu);
    previous = std::exchange(slot.tunnel, std::move(tunnel));
  }
  // The last reference to the old tunnel may go here; its destructor runs outside the lock.
}

void TunnelStop() {
  std::shared_ptr<Tunnel> running = GlobalTunnel();
  if (!running) return;
  running->Stop();
  Slot& slot = TheSlot();
  std::shared_ptr<Tunnel> cleared;
  {
    std::lock_guard lock(slot.mu);
    // Cleared only when nobody installed another tunnel meanwhile.
    if (slot.tunnel == running) cleared = std::move(slot.tunnel);
  }
}

}  // namespace tunnelcore::tunnel
