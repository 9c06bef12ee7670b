#include <thread>

#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "sdk2/tunnel/wss_tunnel.h"

namespace tunnelcore::tunnel {
namespace {

TunnelFactory RealFactory() {
  return TunnelFactory{
      .make_quic = [](const QuicTunnelV2Config& config) -> Result<std::shared_ptr<Tunnel>> {
        return std::shared_ptr<Tunnel>(NewQuicTunnelV2(config));
      },
      .make_wss = [](const std::string& server, const std::string& token,
                     const std::string& scheme) -> Result<std::shared_ptr<Tunnel>> {
        auto made = NewWssTunnel(scheme + "://" + server, token);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<Tunnel>(std::move(*made));
      },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .still_wanted = nullptr,
      .install = nullptr,
      .stop_running = nullptr,
  };
}

TunnelFactory& Current() {
  static TunnelFactory factory = RealFactory();
  return factory;
}

}  // namespace

const TunnelFactory& DefaultTunnelFactory() { return Current(); }

TunnelFactory ReplaceDefaultTunnelFactory(TunnelFactory factory) {
  return std::exchange(Current(), std::move(factory));
}

}  // namespace tunnelcore::tunnel
