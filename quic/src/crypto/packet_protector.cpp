/*
 * Applies and removes whole-packet protection on top of PacketProtection. ProtectPacket seals the
 * payload first and then masks the first byte and packet number with a mask sampled from the
 * ciphertext. Receiving runs the reverse order: RemoveHeaderProtection unmasks and decodes the
 * header, then DecryptPayload opens the body with the recovered number and the unmasked header as
 * associated data. UnprotectPacket chains the two with one set of keys.
 */
#include "crypto/packet_protector.h"

#include <array>

#include "packet/packet_number.h"

namespace quic {
namespace {

constexpr std::uint8_t kLongForm = 0x80;

std::uint8_t Octet(std::byte b) { return std::to_integer<std::uint8_t>(b); }
// Long headers protect four bits of the first byte and short headers five.
std::byte FirstByteMask(std::byte first) {
  return std::byte{(Octet(first) & kLongForm) ? std::uint8_t{0x0f} : std::uint8_t{0x1f}};
}

}  // namespace

base::Result<std::size_t> ProtectPacket(std::span<std::byte> packet, std::size_t header_length,
                                        std::size_t plaintext_length, std::uint64_t packet_number,
                                        PacketProtection& keys) {
  if (header_length == 0 || header_length > packet.size()) {
    return base::Fail("protect packet: bad header length");
  }
  // The low two bits of the unprotected first byte give the number's length; for example, 0b10
  // means three bytes.
  std::size_t pn_length = (Octet(packet[0]) & 0x03) + 1;
  if (header_length < 1 + pn_length) return base::Fail("protect packet: bad header length");
  // The check against MinPlaintextLength rejects payloads too short for a 16-byte sample starting
  // four bytes past the packet number's start.
  if (plaintext_length < MinPlaintextLength(pn_length)) {
    return base::Fail("protect packet: payload too short to sample");
  }
  std::size_t total = header_length + plaintext_length + kAeadTagSize;
  if (total > packet.size()) return base::Fail("protect packet: no room for the tag");
  // Sealing comes before sampling because the sample must be taken from ciphertext.
  if (auto s = keys.Seal(packet.first(header_length), packet.subspan(header_length),
                         plaintext_length, packet_number);
      !s) {
    return std::unexpected(s.error());
  }
  // The packet number's bytes end the header.
  std::size_t pn_offset = header_length - pn_length;
  std::array<std::byte, 5> mask;
  if (auto s = keys.HeaderProtectionMask(packet.subspan(pn_offset + 4, 16), mask); !s) {
    return std::unexpected(s.error());
  }
  // The first byte is masked only after its length bits were read; a receiver gets them back only
  // after unmasking.
  packet[0] ^= mask[0] & FirstByteMask(packet[0]);
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return total;
}

base::Result<UnprotectedHeader> RemoveHeaderProtection(
    std::span<std::byte> packet, std::size_t pn_offset, PacketProtection& keys,
    std::optional<std::uint64_t> largest_received) {
  // Needs pn_offset + 4 + 16 bytes to sample; for example, pn_offset 9 needs at least 29.
  if (pn_offset == 0 || packet.size() < pn_offset + 4 + kHeaderProtectionSampleSize) {
    return base::Fail("unprotect packet: too short to sample");
  }
  std::array<std::byte, 5> mask;
  if (auto s = keys.HeaderProtectionMask(packet.subspan(pn_offset + 4, 16), mask); !s) {
    return std::unexpected(s.error());
  }
  UnprotectedHeader h;
  // The form bit is outside both masks, so it picks the right mask and is still valid after
  // unmasking.
  bool long_form = Octet(packet[0]) & kLongForm;
  packet[0] ^= mask[0] & FirstByteMask(packet[0]);
  std::uint8_t first = Octet(packet[0]);
  h.first_byte = first;
  // The number's length can be read only once the first byte is unmasked.
  h.pn_length = (first & 0x03) + 1;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < h.pn_length; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    truncated = truncated << 8 | Octet(packet[pn_offset + i]);
  }
  // The truncated number is expanded into a full packet number relative to the largest one
  // received so far.
  h.packet_number = DecodePacketNumber(largest_received, truncated, h.pn_length);
  h.header_length = pn_offset + h.pn_length;
  // Only short headers carry a key phase bit, so long headers always report false.
  h.key_phase = !long_form && (first & 0x04);
  // The reserved bits are returned unchecked and left for the caller to judge.
  h.reserved_bits = long_form ? (first & 0x0c) : (first & 0x18);
  return h;
}

base::Result<std::span<std::byte>> DecryptPayload(std::span<std::byte> packet,
                                                  const UnprotectedHeader& header,
                                                  PacketProtection& keys) {
  if (header.header_length + kAeadTagSize > packet.size()) {
    return base::Fail("unprotect packet: shorter than the tag");
  }
  auto body = packet.subspan(header.header_length);
  // The associated data is the header as now unmasked, matching what the sender sealed.
  auto n = keys.Open(packet.first(header.header_length), body, header.packet_number);
  if (!n) return std::unexpected(n.error());
  return body.first(*n);
}

base::Result<UnprotectedPacket> UnprotectPacket(std::span<std::byte> packet, std::size_t pn_offset,
                                                PacketProtection& keys,
                                                std::optional<std::uint64_t> largest_received) {
  auto header = RemoveHeaderProtection(packet, pn_offset, keys, largest_received);
  if (!header) return std::unexpected(header.error());
  auto payload = DecryptPayload(packet, *header, keys);
  if (!payload) return std::unexpected(payload.error());
  return UnprotectedPacket{*header, *payload};
}

}  // namespace quic
