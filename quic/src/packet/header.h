#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "packet/connection_id.h"

namespace quic {

inline constexpr std::uint32_t kVersion1 = 0x00000001;
// Clients pad datagrams that carry Initial packets to at least this size (RFC 9000 §14.1).
inline constexpr std::size_t kMinInitialDatagramSize = 1200;

enum class PacketType : std::uint8_t {
  kInitial,
  kZeroRtt,
  kHandshake,
  kRetry,
  kVersionNegotiation,
  kOneRtt,  // short header
};

// One packet of a received datagram, located but still under header protection.
struct ParsedPacket {
  PacketType type = PacketType::kOneRtt;
  std::uint32_t version = 0;  // 0 for short headers and Version Negotiation
  ConnectionId dcid;
  ConnectionId scid;  // long headers only
  // Initial: the token (empty if none). Retry: the retry token.
  std::span<const std::byte> token;
  // Where the packet lies in the datagram, and where its packet number starts within it
  // (Initial, 0-RTT, Handshake and 1-RTT only).
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t pn_offset = 0;
  // Version Negotiation: the supported versions, four bytes each.
  std::span<const std::byte> versions;
  // Retry: the integrity tag (the last 16 bytes).
  std::span<const std::byte> retry_integrity_tag;
};

// Locates the first packet of data. What the header's values mean for the connection is the
// connection's to check: a server's Initial must carry no token, 0-RTT packets are never for a
// client, a Version Negotiation listing version 1 or not echoing our IDs is dropped (RFC 9000
// §6.2), and a Retry is verified with VerifyRetryIntegrity over its bytes in the datagram.
// short_dcid_length is the length of the connection IDs this
// endpoint issued (short headers do not carry it). Fails for anything that is not a well-formed
// QUIC v1 packet or Version Negotiation; for long headers of another version too.
base::Result<ParsedPacket> ParsePacket(std::span<const std::byte> data,
                                       std::size_t short_dcid_length);

inline constexpr std::size_t kMaxCoalescedPackets = 8;

// The packets coalesced in one datagram (RFC 9000 §12.2). Parsing stops at the first packet that
// does not parse (the rest of the datagram is dropped: `dropped_bytes`); packets whose
// Destination Connection ID differs from the first packet's are skipped.
struct CoalescedPackets {
  std::array<ParsedPacket, kMaxCoalescedPackets> packets;
  std::size_t count = 0;
  std::size_t dropped_bytes = 0;
  std::span<const ParsedPacket> View() const { return {packets.data(), count}; }
};
CoalescedPackets ParseDatagram(std::span<const std::byte> datagram, std::size_t short_dcid_length);

// The versions a Version Negotiation packet lists.
std::vector<std::uint32_t> NegotiatedVersions(const ParsedPacket& packet);

// Fields of a long header packet to build (Initial, 0-RTT, Handshake).
struct LongHeader {
  PacketType type = PacketType::kInitial;
  std::uint32_t version = kVersion1;
  ConnectionId dcid;
  ConnectionId scid;
  std::span<const std::byte> token;  // Initial only
};

// The Length field is always written on two bytes, so a header's size is known before its
// payload is built; payloads are then limited to 16383 bytes, above any datagram we send.
inline constexpr std::size_t kLongHeaderLengthFieldSize = 2;

// The size of a long header up to and including a packet number of pn_length bytes.
std::size_t LongHeaderSize(const LongHeader& header, std::size_t pn_length);
// The size of a short header with a connection ID of dcid_length bytes.
constexpr std::size_t ShortHeaderSize(std::size_t dcid_length, std::size_t pn_length) {
  return 1 + dcid_length + pn_length;
}

// Writes a long header with the packet number (truncated to pn_length bytes, 1-4) into out;
// payload_length is what follows the packet number, AEAD tag included. Returns the header's size.
base::Result<std::size_t> WriteLongHeader(const LongHeader& header, std::uint64_t pn,
                                          std::size_t pn_length, std::size_t payload_length,
                                          std::span<std::byte> out);

// Writes a 1-RTT short header. Returns its size.
base::Result<std::size_t> WriteShortHeader(const ConnectionId& dcid, bool key_phase, bool spin,
                                           std::uint64_t pn, std::size_t pn_length,
                                           std::span<std::byte> out);

}  // namespace quic
