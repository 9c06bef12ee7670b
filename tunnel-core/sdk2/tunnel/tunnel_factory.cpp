/*
 * Builds the set of callbacks that TunnelCreate uses to make tunnels, pause between tries and
 * install the winner, and keeps one process-wide default of it. The real factory turns settings
 * into QUIC and WSS option sets captured by the two makers and leaves the three hooks null, so the
 * manager falls back to its own checks, global slot and stop.
 */
#include <thread>

#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "sdk2/tunnel/wss_tunnel.h"

namespace tunnelcore::tunnel {
namespace {

TunnelFactory& Current() {
  static TunnelFactory factory = RealTunnelFactory();
  return factory;
}

}  // namespace

TunnelFactory RealTunnelFactory(TunnelSettings settings) {
  QuicTunnelV2Options quic;
  quic.manager.extra_root_pems = settings.extra_root_pems;
  quic.manager.handshake_timeout = settings.quic_handshake_timeout;
  WssTunnelOptions wss;
  // The roots were copied into the QUIC options above before being moved here, so both transports
  // get the same extra roots.
  wss.extra_root_pems = std::move(settings.extra_root_pems);
  return TunnelFactory{
      .make_quic = [quic = std::move(quic)](
                       const QuicTunnelV2Config& config) -> Result<std::shared_ptr<Tunnel>> {
        return std::shared_ptr<Tunnel>(NewQuicTunnelV2(config, quic));
      },
      .make_wss = [wss = std::move(wss)](
                      const std::string& server, const std::string& token,
                      const std::string& scheme) -> Result<std::shared_ptr<Tunnel>> {
        auto made = NewWssTunnel(scheme + "://" + server, token, wss);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<Tunnel>(std::move(*made));
      },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .still_wanted = nullptr,
      .install = nullptr,
      .stop_running = nullptr,
  };
}

const TunnelFactory& DefaultTunnelFactory() { return Current(); }

// Returns the factory it replaces, so a caller can swap in fakes and later restore the old one.
TunnelFactory ReplaceDefaultTunnelFactory(TunnelFactory factory) {
  return std::exchange(Current(), std::move(factory));
}

}  // namespace tunnelcore::tunnel
