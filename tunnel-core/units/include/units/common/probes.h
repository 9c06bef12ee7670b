#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/conn.h"
#include "pkg/error.h"
#include "quic/datagram_socket.h"

namespace tunnelcore::units {

// What the diagnostics need of a QUIC connection.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  // A bidirectional stream, waiting while the node allows none, at most until the deadline.
  virtual Result<std::shared_ptr<Conn>> OpenStreamSync(Clock::time_point deadline) = 0;
  virtual void CloseWithError(std::uint64_t code, const std::string& reason) = 0;
};

struct QuicDialOptions {
  std::string server_name;  // verified against the node's certificate
  std::vector<std::string> alpn;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds handshake_timeout{5'000};
  // Empty: datagrams go out as they are. The socket handed to the probe already applies it.
  std::string obfuscation_key;
  // Called with the smoothed RTT in seconds whenever the connection updates its metrics.
  std::function<void(double smoothed_rtt_seconds)> on_metrics;
};

// The transports the diagnostics probe nodes with. Tests put loopback fakes in their place.
class Probes {
 public:
  virtual ~Probes() = default;
  // A QUIC handshake with the node over the given socket (already obfuscated when a key is
  // set), which the caller keeps and closes after the connection.
  virtual Result<std::unique_ptr<QuicConnection>> QuicDial(
      std::shared_ptr<quic::DatagramSocket> socket, const quic::UdpAddress& remote,
      const QuicDialOptions& options) = 0;
  // A WebSocket opening handshake with url ("wss://host:port/"), the certificate verified for
  // server_name, finished within timeout; the connection is dropped right after.
  virtual Status WsHandshake(const std::string& url, const std::string& server_name,
                             std::chrono::milliseconds timeout) = 0;
};

// The core's own transports: the QUIC client and the WebSocket dialer, directly (no proxy),
// trusting the system's roots and the extra ones given.
class TransportProbes final : public Probes {
 public:
  explicit TransportProbes(std::vector<std::string> extra_root_pems = {});
  Result<std::unique_ptr<QuicConnection>> QuicDial(std::shared_ptr<quic::DatagramSocket> socket,
                                                   const quic::UdpAddress& remote,
                                                   const QuicDialOptions& options) override;
  Status WsHandshake(const std::string& url, const std::string& server_name,
                     std::chrono::milliseconds timeout) override;

 private:
  std::vector<std::string> extra_root_pems_;
};

// TransportProbes with the system's roots alone.
Probes& DefaultProbes();

}  // namespace tunnelcore::units
