#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "extras/congestion-core/internal/congestion/common/debug_printer.h"
#include "pkg/context.h"
#include "pkg/error.h"
#include "pkg/signal.h"
#include "quic/stream.h"
#include "sdk2/tunnel/quic_tunnel_v2_config.h"
#include "sdk2/tunnel/reconnect_clock.h"
#include "sdk2/tunnel/tunnel_connection.h"

namespace tunnelcore::tunnel {

// What the connection manager takes besides the tunnel's configuration. The defaults are the
// production ones; tests shorten the waits and trust their own CA.
struct ConnectionManagerOptions {
  // Certificates trusted besides the system store.
  std::vector<std::string> extra_root_pems;
  // The bound on the whole authentication exchange.
  std::chrono::milliseconds auth_timeout = std::chrono::seconds(10);
  // The bound on the QUIC handshake; unset: the transport's own. Tests of nodes that never
  // answer shorten it.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // Unset: the steady clock.
  std::shared_ptr<const ReconnectClock> clock;
  // Debug lines of the installed congestion controllers (unset fields: their environment
  // switches and standard output).
  congestion::DebugOptions congestion_debug;
};

// Owns the one QUIC connection of a QUIC tunnel: dials it over the obfuscating socket,
// authenticates it, installs the congestion controller, hands out a new stream per proxied
// connection and replaces the connection when a stream cannot be opened on it.
class ConnectionManager {
 public:
  // Reconnections are at least this far apart.
  static constexpr auto kReconnectSpacing = std::chrono::seconds(3);

  ConnectionManager(std::shared_ptr<const QuicTunnelV2Config> config, ContextPtr ctx,
                    ConnectionManagerOptions options = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // A new bidirectional stream on a live, authenticated connection, reconnecting when needed;
  // ctx bounds the waiting (not a reconnection this caller runs).
  Result<std::shared_ptr<quic::Stream>> GetStreamWithRetry(const ContextPtr& ctx);
  // Claims the right to replace the connection of `version`; the caller that gets true must
  // call doReconnect.
  bool tryStartReconnect(std::int64_t version);
  // Replaces the connection: closes the old one, dials, authenticates, installs.
  Status doReconnect();
  Result<std::shared_ptr<TunnelConnection>> createNewConnection();
  void applyCongestionControl(TunnelConnection* conn);
  Status authenticate(TunnelConnection& conn);
  // Ends the connection for good.
  void Close();

  // For statistics and tests: the installed connection's version, whether it is still alive,
  // the controller installed on it ("bbr", "fixedrate" or empty), and how many callers wait for
  // a reconnection under way.
  std::int64_t ConnVersion() const;
  bool Connected() const;
  std::string CongestionControllerName() const;
  int WaitingForReconnect() const;

 private:
  enum class Claim { kClaimed, kUnderWay, kReplaced, kTooSoon };
  Claim claimReconnect(std::int64_t version);
  // Waits for the reconnection under way (or none); true when ctx ended first.
  bool waitForReconnect(const ContextPtr& ctx);
  void finishReconnect();

  mutable std::shared_mutex mu;
  std::shared_ptr<TunnelConnection> activeConn;
  std::int64_t connVersion = 0;
  bool reconnecting = false;
  std::shared_ptr<Signal> reconnectChan;
  Clock::time_point lastReconnect;
  const std::shared_ptr<const QuicTunnelV2Config> config;
  const ContextPtr ctx;

  const ConnectionManagerOptions options_;
  const std::shared_ptr<const ReconnectClock> clock_;
  // The connection being authenticated, so Close can cut its exchange short.
  std::shared_ptr<TunnelConnection> pending_;
  std::string controller_;
  int waiting_ = 0;
  bool closed_ = false;
};

std::unique_ptr<ConnectionManager> NewConnectionManager(
    std::shared_ptr<const QuicTunnelV2Config> config, ContextPtr ctx,
    ConnectionManagerOptions options = {});

}  // namespace tunnelcore::tunnel
