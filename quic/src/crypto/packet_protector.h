#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "crypto/packet_protection.h"

namespace quic {

// The plaintext a packet needs at least so that the header protection sample (16 bytes starting
// 4 bytes after the packet number's start) lies within the packet (RFC 9001 §5.4.2).
constexpr std::size_t MinPlaintextLength(std::size_t pn_length) {
  return pn_length >= 4 ? 0 : 4 - pn_length;
}

// Protects a packet in place. packet holds the header (header_length bytes, as written by
// WriteLongHeader/WriteShortHeader, ending with the packet number) followed by plaintext_length
// bytes of frames, and has room for the 16-byte tag after them. Seals the payload with the header
// as associated data, then masks the first byte and the packet number. Returns the packet's size.
base::Result<std::size_t> ProtectPacket(std::span<std::byte> packet, std::size_t header_length,
                                        std::size_t plaintext_length, std::uint64_t packet_number,
                                        PacketProtection& keys);

// A received header once its protection is removed.
struct UnprotectedHeader {
  std::uint8_t first_byte = 0;
  std::size_t pn_length = 0;
  std::uint64_t packet_number = 0;  // full, recovered against the largest received
  std::size_t header_length = 0;    // up to and including the packet number
  bool key_phase = false;           // short headers only
  // Must be zero once the packet decrypted, else PROTOCOL_VIOLATION (RFC 9000 §17.2, §17.3.1).
  std::uint8_t reserved_bits = 0;
};

// Removes header protection in place from packet (one packet, as located by ParsePacket, with its
// packet number at pn_offset). Fails when the packet is too short to sample. The header
// protection key is the same in every key phase, so 1-RTT packets can be unmasked before the
// keys of their phase are chosen.
base::Result<UnprotectedHeader> RemoveHeaderProtection(
    std::span<std::byte> packet, std::size_t pn_offset, PacketProtection& keys,
    std::optional<std::uint64_t> largest_received);

// Decrypts the payload of a packet whose header protection is removed, in place; returns the
// frames. Fails when the packet does not authenticate (drop it).
base::Result<std::span<std::byte>> DecryptPayload(std::span<std::byte> packet,
                                                  const UnprotectedHeader& header,
                                                  PacketProtection& keys);

struct UnprotectedPacket {
  UnprotectedHeader header;
  std::span<std::byte> payload;
};

// RemoveHeaderProtection and DecryptPayload with one key set.
base::Result<UnprotectedPacket> UnprotectPacket(std::span<std::byte> packet, std::size_t pn_offset,
                                                PacketProtection& keys,
                                                std::optional<std::uint64_t> largest_received);

}  // namespace quic
