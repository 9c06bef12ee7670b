#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/error.h"
#include "quic/datagram_socket.h"
#include "testnode/quic_node.h"

namespace testnode {

struct Ngtcp2ClientOptions {
  quic::UdpAddress server;
  std::string server_name = "localhost";
  // The only CA trusted for the server's certificate.
  std::string ca_pem;
  std::optional<std::string> obfuscation_key;
  std::vector<std::string> alpn = {"h3", "h2", "http/1.1"};
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t stream_window = 16u << 20;
  std::uint64_t connection_window = 64u << 20;
};

struct Ngtcp2ClientStats {
  bool retry_received = false;
  std::string alpn;
  std::uint64_t key_updates = 0;  // new keys derived, ours or the server's
  std::vector<std::int64_t> peer_streams;
  // Set once the server closed the connection.
  std::optional<QuicCloseSeen> close_received;
};

// A QUIC client on libngtcp2's client side with GnuTLS: the independent reference our own client
// is measured against, and the counterpart that tests the node. Thread-safe; one thread of its
// own drives the connection.
class Ngtcp2Client {
 public:
  // Returns once the handshake completed, or its failure.
  static tunnelcore::Result<std::unique_ptr<Ngtcp2Client>> Connect(Ngtcp2ClientOptions options);
  ~Ngtcp2Client();
  Ngtcp2Client(const Ngtcp2Client&) = delete;
  Ngtcp2Client& operator=(const Ngtcp2Client&) = delete;

  // Opens a bidirectional stream; fails at once when the server's stream limit is reached.
  tunnelcore::Result<std::int64_t> OpenStream();
  // Queues bytes (waiting while much is unsent); fin ends the stream after them.
  tunnelcore::Status Write(std::int64_t stream_id, std::span<const std::byte> data, bool fin);
  // Returns the bytes that arrived, waiting within the timeout for at least one; EOF after the
  // peer's FIN once all was read.
  tunnelcore::Result<std::vector<std::byte>> Read(std::int64_t stream_id, std::size_t max,
                                                  std::chrono::milliseconds timeout);
  // Reads until the peer's FIN; fails when no byte arrives for the timeout (a long transfer
  // that keeps moving takes as long as it needs).
  tunnelcore::Result<std::vector<std::byte>> ReadToEnd(std::int64_t stream_id,
                                                       std::chrono::milliseconds timeout);
  // Reads and discards until the peer's FIN, failing as ReadToEnd does; returns the count.
  tunnelcore::Result<std::uint64_t> Drain(std::int64_t stream_id,
                                          std::chrono::milliseconds timeout);
  tunnelcore::Status InitiateKeyUpdate();
  // Closes with an application error code and reason.
  void Close(std::uint64_t app_error_code, const std::string& reason);
  // Waits until the server closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout);
  Ngtcp2ClientStats Stats() const;

  class Impl;

 private:
  explicit Ngtcp2Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testnode
