/*
 * Sets up diagnostic QUIC connections. The address is resolved with 443 as the default port, and a
 * UDP socket of the matching family is bound to a system-chosen port. That socket is wrapped in a
 * cipher when a key is given and handed to the Probes for the dial. The resulting connection is
 * wrapped so that closing or destroying it also closes that socket.
 */
#include "units/common/common.h"

#include <netdb.h>

#include <cstring>

#include "pkg/tcp.h"
#include "units/common/address.h"

namespace tunnelcore::units {
namespace {

// Closing the connection leaves a socket that its caller supplied open; this one is ours.
class SocketOwningConnection final : public QuicConnection {
 public:
  SocketOwningConnection(std::unique_ptr<QuicConnection> inner,
                         std::shared_ptr<quic::DatagramSocket> socket)
      : inner_(std::move(inner)), socket_(std::move(socket)) {}
  // Releases the inner connection first and only then closes the socket it was using.
  ~SocketOwningConnection() override {
    inner_.reset();
    socket_->Close();
  }
  Result<std::shared_ptr<Conn>> OpenStreamSync(Clock::time_point deadline) override {
    return inner_->OpenStreamSync(deadline);
  }
  // The socket is closed right after the inner connection, and the destructor closes it again
  // later.
  void CloseWithError(std::uint64_t code, const std::string& reason) override {
    inner_->CloseWithError(code, reason);
    socket_->Close();
  }

 private:
  std::unique_ptr<QuicConnection> inner_;
  std::shared_ptr<quic::DatagramSocket> socket_;
};

}  // namespace

QuicDialOptions DiagnosticDialOptions(const std::string& address, std::string_view key) {
  QuicDialOptions options;
  options.server_name = HostOf(address);
  // Offers three ALPN values and takes the server name from the address's host, with port and
  // brackets removed.
  options.alpn = {"h3", "h2", "http/1.1"};
  options.obfuscation_key = std::string(key);
  return options;
}

Result<std::unique_ptr<QuicConnection>> QuicConnect(const std::string& address,
                                                    std::string_view key, Probes& probes) {
  return QuicConnectWith(address, DiagnosticDialOptions(address, key), probes);
}

Result<std::unique_ptr<QuicConnection>> QuicConnectWith(const std::string& address,
                                                        const QuicDialOptions& options,
                                                        Probes& probes) {
  auto remote = quic::UdpAddress::Resolve(WithDefaultPort(address));
  if (!remote) return std::unexpected(remote.error());
  auto socket = quic::UdpSocket::Bind(remote->storage.ss_family == AF_INET6 ? "::" : "0.0.0.0", 0);
  if (!socket) return std::unexpected(socket.error());
  std::shared_ptr<quic::DatagramSocket> shared;
  // An empty key leaves the plain UDP socket; any other key wraps it in the cipher connection.
  if (options.obfuscation_key.empty()) {
    shared = std::move(*socket);
  } else {
    shared = cipher::NewQuicCipherConn(std::move(*socket), options.obfuscation_key);
  }
  auto conn = probes.QuicDial(shared, *remote, options);
  if (!conn) {
    // On a failed dial the socket is closed here, because no wrapper owns it yet.
    shared->Close();
    return std::unexpected(conn.error());
  }
  return std::make_unique<SocketOwningConnection>(std::move(*conn), std::move(shared));
}

}  // namespace tunnelcore::units
