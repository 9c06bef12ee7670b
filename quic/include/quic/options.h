#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quic {

// How a connection is dialled and run. Windows start at their initial size and grow towards
// their maximum while the application reads fast enough for the window to be the bottleneck.
struct Options {
  // ALPN protocols offered, in order of preference; the server must pick one.
  std::vector<std::string> alpn;
  // The name sent as SNI and verified against the certificate.
  std::string server_name;
  // PEM certificates trusted in addition to the system's store.
  std::vector<std::string> extra_trust_anchor_pems;

  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Zero: no keep-alive PINGs.
  std::chrono::nanoseconds keep_alive_period{0};
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);

  std::uint64_t initial_stream_receive_window = 512 * 1024;
  std::uint64_t max_stream_receive_window = 6 * 1024 * 1024;
  std::uint64_t initial_connection_receive_window = 768 * 1024;
  std::uint64_t max_connection_receive_window = 15 * 1024 * 1024;
  // Bidirectional streams the peer may open; they are accepted and never read.
  std::uint64_t max_incoming_streams = 100;
  // What a stream's writer may queue before Write blocks.
  std::size_t stream_send_buffer = 1024 * 1024;
};

}  // namespace quic
