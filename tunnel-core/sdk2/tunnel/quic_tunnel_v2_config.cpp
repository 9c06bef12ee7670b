#include "sdk2/tunnel/quic_tunnel_v2_config.h"

#include "internal/cipher/quic_cipher.h"

namespace tunnelcore::tunnel {

QuicTunnelV2Config DefaultQuicTunnelV2Config() {
  QuicTunnelV2Config config;
  config.ObfuscationKey = std::string(cipher::DefaultObfuscationKey);
  return config;
}

}  // namespace tunnelcore::tunnel
