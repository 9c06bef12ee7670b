#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/context.h"
#include "pkg/error.h"
#include "quic/connection.h"
#include "quic/datagram_socket.h"

namespace tunnelcore::tunnel {

// One QUIC connection of the tunnel together with the datagram socket that serves it alone.
// The socket is closed once the connection is gone: the connection's thread has been joined by
// then, so nothing polls or sends on it any more. Thread-safe.
class TunnelConnection {
 public:
  TunnelConnection(std::unique_ptr<quic::Connection> conn,
                   std::shared_ptr<quic::DatagramSocket> socket);
  ~TunnelConnection();
  TunnelConnection(const TunnelConnection&) = delete;
  TunnelConnection& operator=(const TunnelConnection&) = delete;

  quic::Connection& Conn() { return *conn_; }
  Result<std::shared_ptr<quic::Stream>> OpenStreamSync(const ContextPtr& ctx) {
    return conn_->OpenStreamSync(ctx);
  }
  void CloseWithError(std::uint64_t code, const std::string& reason) {
    conn_->CloseWithError(code, reason);
  }
  // The connection has ended, closed by either side or timed out.
  bool Ended() const { return conn_->Done().Fired(); }

 private:
  std::unique_ptr<quic::Connection> conn_;
  std::shared_ptr<quic::DatagramSocket> socket_;
};

}  // namespace tunnelcore::tunnel
