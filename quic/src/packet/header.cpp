/*
 * Splits a received datagram into its coalesced QUIC packets and writes long and short headers for
 * sending. ParseDatagram calls ParsePacket at each offset. A long header's Length field marks
 * where the next packet starts; a short header packet runs to the datagram's end. Parsing stops at
 * the packet number and records only its offset. The writers fill a caller's buffer and check Ok
 * once at the end.
 */
#include "packet/header.h"

#include "wire/cursor.h"

namespace quic {
namespace {

constexpr std::uint8_t kLongForm = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;
constexpr std::size_t kTagSize = 16;

base::Result<ParsedPacket> ParseLong(std::span<const std::byte> data) {
  wire::Reader r(data);
  ParsedPacket p;
  auto first = r.Byte();
  auto version = r.U32();
  auto dcid_length = r.Byte();
  // Each read after this runs only if the one before succeeded, so a truncation anywhere leaves
  // scid empty and the single check below catches it.
  auto dcid = dcid_length ? r.Bytes(*dcid_length) : std::nullopt;
  auto scid_length = dcid ? r.Byte() : std::nullopt;
  auto scid = scid_length ? r.Bytes(*scid_length) : std::nullopt;
  if (!first || !version || !scid) return base::Fail("packet: truncated long header");
  p.version = *version;
  // Version Negotiation may carry longer IDs in other versions, but the IDs echo ours, which
  // never exceed 20 bytes.
  auto d = ConnectionId::FromBytes(*dcid);
  auto s = ConnectionId::FromBytes(*scid);
  if (!d || !s) return base::Fail("packet: connection id longer than 20 bytes");
  p.dcid = *d;
  p.scid = *s;

  // Version 0 is Version Negotiation, handled before the fixed bit and type bits are looked at.
  // What follows must be whole 4-byte versions, at least one.
  if (p.version == 0) {
    p.type = PacketType::kVersionNegotiation;
    p.versions = r.Rest();
    if (p.versions.empty() || p.versions.size() % 4 != 0) {
      return base::Fail("packet: malformed version negotiation");
    }
    p.length = data.size();
    return p;
  }
  if (p.version != kVersion1) return base::Failf("packet: unsupported version {:#x}", p.version);
  if ((*first & kFixedBit) == 0) return base::Fail("packet: fixed bit is zero");

  switch ((*first >> 4) & 3) {
    case 0:
      p.type = PacketType::kInitial;
      break;
    case 1:
      p.type = PacketType::kZeroRtt;
      break;
    case 2:
      p.type = PacketType::kHandshake;
      break;
    default:
      p.type = PacketType::kRetry;
      break;
  }
  // A Retry has no Length field: all but the final 16-byte integrity tag is the token, so 16 or
  // fewer bytes left means no token.
  if (p.type == PacketType::kRetry) {
    if (r.Remaining() <= kTagSize) return base::Fail("packet: retry without token");
    std::size_t token_length = r.Remaining() - kTagSize;
    p.token = *r.Bytes(token_length);
    p.retry_integrity_tag = *r.Bytes(kTagSize);
    p.length = data.size();
    return p;
  }
  if (p.type == PacketType::kInitial) {
    auto token_length = r.Varint();
    auto token = token_length ? r.Bytes(*token_length) : std::nullopt;
    if (!token) return base::Fail("packet: truncated initial token");
    p.token = *token;
  }
  // Example: an Initial packet with an 8-byte DCID, an empty SCID and no token reaches Length at
  // position 16. A 2-byte Length of 1200 gives pn_offset 18 and length 1218.
  auto length = r.Varint();
  if (!length || *length > r.Remaining()) return base::Fail("packet: length exceeds datagram");
  // The length covers the packet number, which takes at least one byte.
  if (*length == 0) return base::Fail("packet: no packet number");
  p.pn_offset = r.Position();
  p.length = r.Position() + static_cast<std::size_t>(*length);
  return p;
}

}  // namespace

base::Result<ParsedPacket> ParsePacket(std::span<const std::byte> data,
                                       std::size_t short_dcid_length) {
  if (data.empty()) return base::Fail("packet: empty");
  auto first = std::to_integer<std::uint8_t>(data[0]);
  if (first & kLongForm) return ParseLong(data);
  if ((first & kFixedBit) == 0) return base::Fail("packet: fixed bit is zero");
  // The short header does not carry its DCID length, so the caller supplies it. The packet needs
  // the first byte, the ID, and at least one packet number byte. This check also keeps FromBytes
  // below from failing.
  if (short_dcid_length > kMaxConnectionIdLength || data.size() < 2 + short_dcid_length) {
    return base::Fail("packet: truncated short header");
  }
  ParsedPacket p;
  p.type = PacketType::kOneRtt;
  p.dcid = *ConnectionId::FromBytes(data.subspan(1, short_dcid_length));
  p.pn_offset = 1 + short_dcid_length;
  p.length = data.size();
  return p;
}

CoalescedPackets ParseDatagram(std::span<const std::byte> datagram, std::size_t short_dcid_length) {
  CoalescedPackets out;
  std::size_t offset = 0;
  // Stops at the first packet that fails to parse, or at kMaxCoalescedPackets; dropped_bytes then
  // counts what follows the last parsed packet.
  while (offset < datagram.size() && out.count < kMaxCoalescedPackets) {
    auto p = ParsePacket(datagram.subspan(offset), short_dcid_length);
    if (!p) break;
    p->offset = offset;
    offset += p->length;
    // A packet whose DCID differs from the first packet's is skipped, but the offset still moves
    // past it.
    if (out.count > 0 && !(p->dcid == out.packets[0].dcid)) continue;
    out.packets[out.count++] = *p;
  }
  out.dropped_bytes = datagram.size() - offset;
  return out;
}

std::vector<std::uint32_t> NegotiatedVersions(const ParsedPacket& packet) {
  std::vector<std::uint32_t> versions;
  // ParseLong already required a non-empty multiple of 4 bytes, so this reads each version until
  // the bytes run out.
  wire::Reader r(packet.versions);
  while (auto v = r.U32()) versions.push_back(*v);
  return versions;
}

// The sum matches the fields WriteLongHeader writes. Because the Length field has a fixed width,
// the header size is known before the payload length.
std::size_t LongHeaderSize(const LongHeader& header, std::size_t pn_length) {
  std::size_t size = 1 + 4 + 1 + header.dcid.size() + 1 + header.scid.size() +
                     kLongHeaderLengthFieldSize + pn_length;
  if (header.type == PacketType::kInitial) {
    size += wire::VarintSize(header.token.size()) + header.token.size();
  }
  return size;
}

base::Result<std::size_t> WriteLongHeader(const LongHeader& header, std::uint64_t pn,
                                          std::size_t pn_length, std::size_t payload_length,
                                          std::span<std::byte> out) {
  std::uint8_t type_bits;
  switch (header.type) {
    case PacketType::kInitial:
      type_bits = 0;
      break;
    case PacketType::kZeroRtt:
      type_bits = 1;
      break;
    case PacketType::kHandshake:
      type_bits = 2;
      break;
    default:
      return base::Fail("packet: not a long header type with a packet number");
  }
  if (pn_length < 1 || pn_length > 4) return base::Fail("packet: bad packet number length");
  wire::Writer w(out);
  // The low two bits hold pn_length - 1; a Handshake packet with a 2-byte number gets
  // 0x80|0x40|0x20|0x01 = 0xe1.
  std::uint8_t first = kLongForm | kFixedBit | static_cast<std::uint8_t>(type_bits << 4) |
                       static_cast<std::uint8_t>(pn_length - 1);
  w.Byte(first);
  w.U32(header.version);
  w.Byte(static_cast<std::uint8_t>(header.dcid.size()));
  w.Bytes(header.dcid.Span());
  w.Byte(static_cast<std::uint8_t>(header.scid.size()));
  w.Bytes(header.scid.Span());
  if (header.type == PacketType::kInitial) {
    w.Varint(header.token.size());
    w.Bytes(header.token);
  }
  w.Varint(pn_length + payload_length, kLongHeaderLengthFieldSize);
  w.BigEndian(pn, pn_length);
  if (!w.Ok()) return base::Fail("packet: header does not fit");
  return w.Size();
}

base::Result<std::size_t> WriteShortHeader(const ConnectionId& dcid, bool key_phase, bool spin,
                                           std::uint64_t pn, std::size_t pn_length,
                                           std::span<std::byte> out) {
  if (pn_length < 1 || pn_length > 4) return base::Fail("packet: bad packet number length");
  wire::Writer w(out);
  // Key phase set, spin clear and a 4-byte number give 0x40|0x04|0x03 = 0x47.
  std::uint8_t first = kFixedBit | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) |
                       static_cast<std::uint8_t>(pn_length - 1);
  w.Byte(first);
  w.Bytes(dcid.Span());
  w.BigEndian(pn, pn_length);
  if (!w.Ok()) return base::Fail("packet: header does not fit");
  return w.Size();
}

}  // namespace quic
