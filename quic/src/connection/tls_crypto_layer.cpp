#include "connection/tls_crypto_layer.h"

namespace quic::internal {

// The TLS client and packet protection live in crypto/ and packet/; until they are joined to
// the connection here, dialling fails cleanly instead of sending anything.
CryptoFactory TlsCryptoFactory() {
  return [](const Options&, std::span<const std::byte>,
            std::span<const std::byte>) -> tunnelcore::Result<std::unique_ptr<CryptoLayer>> {
    return tunnelcore::Fail("quic: TLS handshake layer not available");
  };
}

}  // namespace quic::internal
