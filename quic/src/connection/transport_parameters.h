#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quic/congestion_controller.h"

namespace quic {

// The peer's transport parameters as the connection uses them (RFC 9000 section 18.2), with the
// defaults of absent ones.
struct PeerTransportParameters {
  Duration max_idle_timeout{0};
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  Duration max_ack_delay = std::chrono::milliseconds(25);
  std::uint64_t active_connection_id_limit = 2;
  std::optional<std::array<std::byte, 16>> stateless_reset_token;
};

// What we announce: our windows and stream limits from the options (no unidirectional streams),
// room for a few connection IDs, and our ACK timing.
struct LocalTransportParameters {
  Duration max_idle_timeout{0};
  std::uint64_t max_udp_payload_size = 1452;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  Duration max_ack_delay = std::chrono::milliseconds(25);
  std::uint64_t active_connection_id_limit = 4;
  bool disable_active_migration = true;
};

}  // namespace quic
