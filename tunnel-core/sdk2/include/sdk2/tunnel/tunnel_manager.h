#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/error.h"
#include "sdk2/tunnel/quic_tunnel_v2_config.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::tunnel {

// How the manager makes tunnels and waits between servers; tests replace them.
struct TunnelFactory {
  // A tunnel that cannot even be made counts as a server that failed to start.
  std::function<Result<std::shared_ptr<Tunnel>>(const QuicTunnelV2Config& config)> make_quic;
  std::function<Result<std::shared_ptr<Tunnel>>(const std::string& server, const std::string& token,
                                                const std::string& scheme)>
      make_wss;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Asked before and after each server; false ends the attempt with kStartStopped (a newer start
  // or a stop came).
  std::function<bool()> still_wanted;
  // Makes a started tunnel the running one; false when the attempt is no longer wanted, and the
  // tunnel is then stopped and the attempt fails with kStartStopped. Default: SetGlobalTunnel.
  std::function<bool(std::shared_ptr<Tunnel>)> install;
  // Stops the running tunnel after a failed server. Default: TunnelStop.
  std::function<void()> stop_running;
};

// What the real tunnels take besides their server URL. The defaults are the production ones: the
// system's roots only, the transport's own handshake bound. Only the demo build and tests, which
// run nodes signed by a CA of their own, fill them in; nothing from outside sets them.
struct TunnelSettings {
  // Certificates trusted besides the system store, by both transports ("quic" and "wss").
  std::vector<std::string> extra_root_pems;
  // The bound on the QUIC handshake; unset: the transport's own. Tests of nodes that never
  // answer shorten it.
  std::optional<std::chrono::milliseconds> quic_handshake_timeout;
};

// The real tunnels made with these settings and a real pause; no other hook set.
TunnelFactory RealTunnelFactory(TunnelSettings settings = {});

// The real tunnels and a real pause, unless replaced (tests bring fake tunnels).
const TunnelFactory& DefaultTunnelFactory();
// Replaces what DefaultTunnelFactory returns; returns the previous one. Not for use while a
// start is under way.
TunnelFactory ReplaceDefaultTunnelFactory(TunnelFactory factory);

// Why a start fails that a stop (or a newer start) overtook before a tunnel ran.
inline constexpr char kStartStopped[] = "tunnel stopped before it started";

// Tries the comma-separated server URLs in order and makes the first that starts GlobalTunnel.
// Fails when an entry cannot be used (bad URL, no host, unknown scheme), and when the attempt
// was stopped before a tunnel ran (kStartStopped); a list of servers that all failed is no
// failure.
Status TunnelCreate(std::string_view servers, std::string_view token);
Status TunnelCreate(std::string_view servers, std::string_view token, const TunnelFactory& factory);

// "32KB" -> 32768; units KB, MB, GB in powers of 1024; plain numbers are bytes.
Result<std::uint64_t> parseSize(std::string_view text);

// A server URL as the manager reads it.
struct ServerUrl {
  std::string scheme;  // lower case
  std::string host;    // host name or address, with ":port" when the URL names one
  std::string query;   // raw query, without "?"
};
Result<ServerUrl> ParseServerUrl(const std::string& entry);

// The QUIC configuration for a server URL, emitting the setting events as it reads the query.
QuicTunnelV2Config QuicConfigFromUrl(const ServerUrl& url, const std::string& token);

}  // namespace tunnelcore::tunnel
