#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "packet/connection_id.h"
#include "packet/stateless_reset.h"
#include "transport_error.h"

namespace quic {

// The server's preferred address (RFC 9000 §18.2); parsed, never used (no migration).
struct PreferredAddress {
  std::array<std::byte, 4> ipv4{};
  std::uint16_t ipv4_port = 0;
  std::array<std::byte, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
  ConnectionId connection_id;
  StatelessResetToken stateless_reset_token{};

  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// Who sent a set of parameters: some may only come from a server.
enum class ParameterSender : std::uint8_t { kClient, kServer };

// QUIC transport parameters (RFC 9000 §18), carried in the TLS extension 0x39. Fields hold the
// protocol's defaults until set.
struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;  // server only
  std::uint64_t max_idle_timeout_ms = 0;                           // 0: none
  std::optional<StatelessResetToken> stateless_reset_token;        // server only
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server only
  std::uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;  // server only

  // The encoding; parameters at their default value are left out.
  std::vector<std::byte> Encode() const;

  // Decodes parameters sent by `sender`. Refuses, with TRANSPORT_PARAMETER_ERROR, truncated or
  // malformed input, a parameter given twice, values out of their range, and server-only
  // parameters from a client. Unknown parameters are skipped (RFC 9000 §18.1). Whether the
  // connection IDs match the ones seen in packets is the connection's to check (§7.3).
  static std::expected<TransportParameters, TransportError> Decode(std::span<const std::byte> bytes,
                                                                   ParameterSender sender);

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

// Transport parameter IDs (RFC 9000 §18.2).
enum class TransportParameterId : std::uint64_t {
  kOriginalDestinationConnectionId = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
};

}  // namespace quic
