/*
 * Dials a client connection through ConnectionDriver with TLS packet protection from
 * TlsCryptoFactory; the overload without a socket binds one and then takes the same path.
 */
#include "connection/connection_driver.h"
#include "connection/tls_crypto_layer.h"

namespace quic {

base::Result<std::unique_ptr<Connection>> Dial(std::shared_ptr<DatagramSocket> socket,
                                               const UdpAddress& remote, const Options& options,
                                               const base::ContextPtr& ctx) {
  return internal::ConnectionDriver::Dial(std::move(socket), remote, options, ctx,
                                          internal::TlsCryptoFactory());
}

base::Result<std::unique_ptr<Connection>> Dial(const UdpAddress& remote, const Options& options,
                                               const base::ContextPtr& ctx) {
  // Binds the unspecified address of the remote's family on port 0, so the system picks the port.
  auto socket = UdpSocket::Bind(remote.storage.ss_family == AF_INET6 ? "::" : "0.0.0.0", 0);
  if (!socket) return std::unexpected(socket.error());
  return Dial(std::shared_ptr<DatagramSocket>(std::move(*socket)), remote, options, ctx);
}

}  // namespace quic
