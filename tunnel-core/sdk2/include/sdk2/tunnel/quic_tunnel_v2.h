#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/buffer/pool.h"
#include "pkg/context.h"
#include "sdk2/tunnel/connection_manager.h"
#include "sdk2/tunnel/quic_tunnel_v2_config.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::tunnel {

// How long a stream open waits (the node's stream limit, a reconnection).
inline constexpr std::chrono::seconds kQuicStreamWait{5};

// What the QUIC tunnel takes besides its configuration; the defaults are the production ones.
struct QuicTunnelV2Options {
  ConnectionManagerOptions manager;
  // The bound on the node's answer to a connect request.
  std::chrono::milliseconds connect_response_timeout = std::chrono::seconds(10);
  // The bound on a stream open; tests that must not depend on speed lengthen it.
  std::chrono::milliseconds stream_wait = kQuicStreamWait;
};

// The tunnel for "quic" server URLs: one authenticated QUIC connection, one bidirectional stream
// per proxied connection (a framed connect request and answer, then the raw bytes both ways).
class QuicTunnelV2 final : public Tunnel {
 public:
  static constexpr auto kStreamWait = kQuicStreamWait;

  QuicTunnelV2(QuicTunnelV2Config config, QuicTunnelV2Options options);
  ~QuicTunnelV2() override;

  Result<StreamHandle> Connect(protocol::AddressType address_type, const std::string& address,
                               std::uint32_t port) override;
  Status Forward(std::shared_ptr<Conn> local, StreamHandle stream) override;
  nlohmann::json GetStats() override;
  std::string GetType() override;
  Status Start() override;
  // Also ends a Start under way, which then fails. A stopped tunnel does not start again.
  void Stop() override;

  // A copy buffer of the configured size: 32 KiB for exactly "32KB", else 16 KiB.
  buffer::Buffer getBuffer() const;
  // The length of those buffers, which the relay takes from the pools.
  std::size_t BufferBytes() const;
  ConnectionManager& connMgr() { return *connMgr_; }

 private:
  void debugEvent(const std::string& data) const;

  const std::shared_ptr<const QuicTunnelV2Config> config;
  std::unique_ptr<ConnectionManager> connMgr_;
  const Clock::time_point startTime;
  const ContextPtr ctx;  // the tunnel's lifetime; Stop cancels it
  mutable std::shared_mutex mu;
  bool running = false;

  const QuicTunnelV2Options options_;
};

// With no configuration, the defaults.
std::shared_ptr<QuicTunnelV2> NewQuicTunnelV2(std::optional<QuicTunnelV2Config> config = {},
                                              QuicTunnelV2Options options = {});

}  // namespace tunnelcore::tunnel
