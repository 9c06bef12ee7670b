#include "sdk2/tunnel/tunnel_connection.h"

namespace tunnelcore::tunnel {

TunnelConnection::TunnelConnection(std::unique_ptr<quic::Connection> conn,
                                   std::shared_ptr<quic::DatagramSocket> socket)
    : conn_(std::move(conn)), socket_(std::move(socket)) {}

TunnelConnection::~TunnelConnection() {
  // Joins the connection's thread (after a close, once the CONNECTION_CLOSE is out).
  conn_.reset();
  if (socket_) socket_->Close();
}

}  // namespace tunnelcore::tunnel
