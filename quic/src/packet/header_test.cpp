/*
 * Exercises the packet header code in both directions. ParsePacket runs on RFC 9001 sample
 * packets, on hand-built Retry, Version Negotiation and short header bytes, and on a list of
 * malformed inputs that must all fail. ParseDatagram runs on a datagram assembled with
 * WriteLongHeader. The builders' output is fed back to the parser and checked against
 * LongHeaderSize and ShortHeaderSize. Inputs are written as hex strings turned into bytes with
 * Bytes, and results are compared through Hex.
 */
#include "packet/header.h"

#include <gtest/gtest.h>

#include "quic/test_tools/rfc9001_vectors.h"
#include "quic/test_tools/test_hex.h"

namespace quic {
namespace {

using testhex::Bytes;
using testhex::Hex;

TEST(HeaderTest, ParsesRfc9001ClientAndServerInitials) {
  auto client = Bytes(rfc9001::kClientProtected);
  // Long headers carry their own connection ID lengths, so the 8 given here only matters for short
  // headers.
  auto p = ParsePacket(client, 8);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->type, PacketType::kInitial);
  EXPECT_EQ(p->version, kVersion1);
  EXPECT_EQ(Hex(p->dcid.Span()), rfc9001::kDcid);
  EXPECT_TRUE(p->scid.empty());
  EXPECT_TRUE(p->token.empty());
  EXPECT_EQ(p->pn_offset, 18u);
  // The sample Initial fills its whole input, so the located packet's length equals the input
  // size.
  EXPECT_EQ(p->length, client.size());

  auto server = Bytes(rfc9001::kServerProtected);
  p = ParsePacket(server, 8);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->dcid.empty());
  EXPECT_EQ(Hex(p->scid.Span()), "f067a5502a4262b5");
  EXPECT_EQ(p->length, server.size());
}

TEST(HeaderTest, ParsesRetryAndVersionNegotiation) {
  auto retry = Bytes(rfc9001::kRetry);
  auto p = ParsePacket(retry, 8);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::kRetry);
  EXPECT_EQ(Hex(p->scid.Span()), "f067a5502a4262b5");
  EXPECT_EQ(Hex(p->token), Hex(std::string_view("token")));
  EXPECT_EQ(Hex(p->retry_integrity_tag), "04a265ba2eff4d829058fb3f0f2496ba");

  // Version zero marks Version Negotiation; after the two length-prefixed connection IDs, every
  // remaining four bytes is one listed version.
  auto vn = Bytes("80 00000000 04 01020304 02 0a0b 1a2a3a4a ff00001d");
  p = ParsePacket(vn, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(Hex(p->dcid.Span()), "01020304");
  EXPECT_EQ(NegotiatedVersions(*p), (std::vector<std::uint32_t>{0x1a2a3a4a, 0xff00001d}));
}

// Each input must fail on its own flaw. The entries with a zero Length field show that a long
// header packet needs room at least for its packet number, even when more bytes follow.
TEST(HeaderTest, MalformedPacketsAreRefused) {
  for (const char* hex : {
           "",
           "c0000000",                  // truncated version
           "c000000001",                // no dcid length
           "c00000000115",              // dcid longer than 20
           "c000000001040102",          // dcid beyond the end
           "c0000000010001",            // scid length missing... present, cid 1 byte missing
           "c00000000100004005",        // token length beyond the end
           "c0000000010000000a00",      // length beyond the end
           "e00000000100004001",        // handshake length beyond end
           "80000000000000",            // version negotiation without versions
           "8000000000000001020304ff",  // versions not a multiple of four
           "f0000000010000"
           "00112233445566778899aabbccddeeff",  // retry without token
           "c0000000020000000000",              // unknown version
           "800000000100000000",                // fixed bit zero
           "00aabbcc",                          // short header with fixed bit zero
           "40aabb",                            // short header shorter than its dcid
           "c0000000010000000000",              // length zero: no packet number
           "c000000001000000000102",            // the same, followed by more bytes
           "40aabbccdd",                        // short header without a packet number
       }) {
    auto bytes = Bytes(hex);
    EXPECT_FALSE(ParsePacket(bytes, 4)) << hex;
  }
}

// With short_dcid_length 4 the connection ID is the four bytes after the first byte, so the packet
// number starts at offset 5, and a short header packet runs to the end of its input.
TEST(HeaderTest, ShortHeaderUsesOurConnectionIdLength) {
  auto bytes = Bytes("41aabbccdd0102030405");
  auto p = ParsePacket(bytes, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::kOneRtt);
  EXPECT_EQ(Hex(p->dcid.Span()), "aabbccdd");
  EXPECT_EQ(p->pn_offset, 5u);
  EXPECT_EQ(p->length, bytes.size());
}

TEST(HeaderTest, DatagramSplitsCoalescedPacketsAndDropsTheRest) {
  LongHeader initial{PacketType::kInitial,
                     kVersion1,
                     *ConnectionId::FromBytes(Bytes("0102")),
                     *ConnectionId::FromBytes(Bytes("0a0b0c")),
                     {}};
  LongHeader handshake = initial;
  handshake.type = PacketType::kHandshake;
  std::vector<std::byte> datagram(200);
  auto n1 = WriteLongHeader(initial, 7, 2, 30, datagram);
  ASSERT_TRUE(n1);
  // A packet spans its header, which already includes the 2-byte packet number, plus the 30 bytes
  // that follow; the - 2 + 2 cancels out. The payload bytes stay zero from the vector's
  // initialization.
  std::size_t first = *n1 - 2 + 2 + 30;
  auto n2 = WriteLongHeader(handshake, 9, 1, 25, std::span(datagram).subspan(first));
  ASSERT_TRUE(n2);
  std::size_t second = *n2 - 1 + 1 + 25;
  // A packet for another connection, then a short header, then nothing that parses.
  LongHeader other = handshake;
  other.dcid = *ConnectionId::FromBytes(Bytes("0909"));
  // Same type as the Handshake but a different Destination Connection ID, so ParseDatagram must
  // skip it.
  auto n3 = WriteLongHeader(other, 1, 1, 20, std::span(datagram).subspan(first + second));
  ASSERT_TRUE(n3);
  std::size_t third = *n3 + 20;
  datagram.resize(first + second + third + 10);  // ten zero bytes of padding: fixed bit zero
  auto packets = ParseDatagram(datagram, 2);
  // Only the Initial and the Handshake are kept; the packet for another connection is not stored.
  ASSERT_EQ(packets.count, 2u);
  EXPECT_EQ(packets.packets[0].type, PacketType::kInitial);
  EXPECT_EQ(packets.packets[0].offset, 0u);
  EXPECT_EQ(packets.packets[0].length, first);
  EXPECT_EQ(packets.packets[1].type, PacketType::kHandshake);
  EXPECT_EQ(packets.packets[1].offset, first);
  EXPECT_EQ(packets.packets[1].length, second);
  // dropped_bytes counts only the unparsable tail, not the skipped packet.
  EXPECT_EQ(packets.dropped_bytes, 10u);
}

TEST(HeaderTest, BuildersWriteWhatTheParserReads) {
  auto token = Bytes("746f6b656e");
  LongHeader h{PacketType::kInitial, kVersion1, *ConnectionId::FromBytes(Bytes(rfc9001::kDcid)),
               ConnectionId{}, token};
  std::array<std::byte, 64> out{};
  // Length counts the packet number and the payload, 2 + 40 = 42, always written on two bytes.
  auto n = WriteLongHeader(h, 0x1234, 2, 40, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, LongHeaderSize(h, 2));
  EXPECT_EQ(Hex(std::span(out).first(*n)), "c100000001088394c8f03e5157080005746f6b656e402a1234");
  std::vector<std::byte> packet(out.begin(), out.begin() + static_cast<long>(*n));
  // Extending to header plus 40 bytes makes the input as long as the Length field says; without it
  // the parser refuses the packet.
  packet.resize(*n + 40);
  auto p = ParsePacket(packet, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(Hex(p->token), "746f6b656e");
  // The packet number is the header's last two bytes.
  EXPECT_EQ(p->pn_offset, *n - 2);

  n = WriteShortHeader(*ConnectionId::FromBytes(Bytes("aabb")), true, true, 0x0102, 3, out);
  ASSERT_TRUE(n);
  // 0x66 is the fixed bit 0x40, the spin bit 0x20, the key phase bit 0x04 and pn_length - 1 = 2;
  // then come the connection ID and 0x0102 on three bytes.
  EXPECT_EQ(Hex(std::span(out).first(*n)), "66aabb000102");
  EXPECT_EQ(*n, ShortHeaderSize(2, 3));

  // Refusals follow: an output too small for the header, a packet number length outside 1-4, a
  // payload too large for the two-byte Length field, and Retry, which is not a buildable type.
  std::array<std::byte, 4> tiny;
  EXPECT_FALSE(WriteLongHeader(h, 1, 1, 1, tiny));
  EXPECT_FALSE(WriteLongHeader(h, 1, 5, 1, out));
  EXPECT_FALSE(WriteLongHeader(h, 1, 1, 20000, out));  // beyond the two-byte Length field
  LongHeader retry = h;
  retry.type = PacketType::kRetry;
  EXPECT_FALSE(WriteLongHeader(retry, 1, 1, 1, out));
}

}  // namespace
}  // namespace quic
