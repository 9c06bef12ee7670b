#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/protocol/message.h"
#include "pkg/conn.h"

namespace tunnelcore::tunnel {

// A connection opened through a tunnel; only the tunnel that made it looks inside.
using StreamHandle = std::shared_ptr<Conn>;

// A running tunnel: QUIC or WebSocket.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Opens a connection through the tunnel to the target.
  virtual Result<StreamHandle> Connect(protocol::AddressType address_type,
                                       const std::string& address, std::uint32_t port) = 0;
  // Relays both directions until both end; closes both.
  virtual Status Forward(std::shared_ptr<Conn> local, StreamHandle stream) = 0;
  virtual nlohmann::json GetStats() = 0;
  virtual std::string GetType() = 0;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

// The running tunnel, replaced as a whole; every reader takes one snapshot per use.
std::shared_ptr<Tunnel> GlobalTunnel();
void SetGlobalTunnel(std::shared_ptr<Tunnel> tunnel);
// Stops the running tunnel, if any, and clears it.
void TunnelStop();

}  // namespace tunnelcore::tunnel
