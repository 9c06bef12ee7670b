/*
 * Checks packet protection against the RFC 9001 example vectors and by round trip, and checks
 * stateless reset detection. Unprotecting rewrites the packet in place, so each refusal case works
 * on a fresh copy of the sealed packet.
 */
#include "crypto/packet_protector.h"

#include <gtest/gtest.h>

#include "crypto/initial_keys.h"
#include "packet/header.h"
#include "packet/stateless_reset.h"
#include "quic/test_tools/rfc9001_vectors.h"
#include "quic/test_tools/test_hex.h"

namespace quic {
namespace {

using testhex::Bytes;
using testhex::Hex;

TEST(PacketProtectorTest, ProtectsRfc9001ClientInitial) {
  auto keys = DeriveInitialKeys(Bytes(rfc9001::kDcid));
  ASSERT_TRUE(keys);
  LongHeader h{PacketType::kInitial,
               kVersion1,
               *ConnectionId::FromBytes(Bytes(rfc9001::kDcid)),
               ConnectionId{},
               {}};
  // The buffer is 100 bytes longer than a minimum Initial datagram, so the size check shows that
  // ProtectPacket returns the end of the sealed packet, not the buffer's length.
  std::vector<std::byte> packet(kMinInitialDatagramSize + 100);
  auto header = WriteLongHeader(h, 2, 4, rfc9001::kClientPayloadSize + kAeadTagSize, packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(Hex(std::span(packet).first(*header)), rfc9001::kClientHeader);
  auto frames = Bytes(rfc9001::kClientCryptoFrame);
  std::copy(frames.begin(), frames.end(), packet.begin() + static_cast<long>(*header));
  auto size = ProtectPacket(packet, *header, rfc9001::kClientPayloadSize, 2, keys->write);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, kMinInitialDatagramSize);
  packet.resize(*size);
  EXPECT_EQ(Hex(packet), Hex(Bytes(rfc9001::kClientProtected)));
}

TEST(PacketProtectorTest, UnprotectsRfc9001ServerInitialAndChaChaPacket) {
  auto keys = DeriveInitialKeys(Bytes(rfc9001::kDcid));
  ASSERT_TRUE(keys);
  auto server = Bytes(rfc9001::kServerProtected);
  auto parsed = ParsePacket(server, 8);
  ASSERT_TRUE(parsed);
  // With no packet received yet, the packet number comes from its truncated bits alone; the server
  // example carries packet number 1 in two bytes.
  auto opened = UnprotectPacket(server, parsed->pn_offset, keys->read, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->header.packet_number, 1u);
  EXPECT_EQ(opened->header.pn_length, 2u);
  EXPECT_EQ(opened->header.reserved_bits, 0);
  EXPECT_EQ(Hex(opened->payload), Hex(Bytes(rfc9001::kServerPayload)));

  auto chacha =
      PacketProtection::FromSecret(CipherSuite::kChaCha20Poly1305, Bytes(rfc9001::kChaChaSecret));
  ASSERT_TRUE(chacha);
  auto packet = Bytes(rfc9001::kChaChaPacket);
  auto short_parsed = ParsePacket(packet, 0);
  ASSERT_TRUE(short_parsed);
  // With 654360563 as the largest received, the truncated value decodes to the next number,
  // 654360564.
  auto short_opened =
      UnprotectPacket(packet, short_parsed->pn_offset, *chacha, std::uint64_t{654360563});
  ASSERT_TRUE(short_opened);
  EXPECT_EQ(short_opened->header.packet_number, 654360564u);
  EXPECT_FALSE(short_opened->header.key_phase);
  EXPECT_EQ(Hex(short_opened->payload), "01");
}

TEST(PacketProtectorTest, ShortHeaderRoundTripWithKeyPhaseAndRefusals) {
  std::vector<std::byte> secret(32, std::byte{7});
  auto sender = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secret);
  auto receiver = PacketProtection::FromSecret(CipherSuite::kAes128Gcm, secret);
  ASSERT_TRUE(sender && receiver);
  auto dcid = *ConnectionId::FromBytes(Bytes("0102030405060708"));
  std::array<std::byte, 128> buf{};
  // The header is the first byte, the 8-byte DCID and a one-byte packet number, 10 bytes in all,
  // so the packet number sits at offset 9, as the calls below assume.
  auto header = WriteShortHeader(dcid, true, false, 1000, 1, buf);
  ASSERT_TRUE(header);
  // One byte of payload with a one-byte packet number cannot be sampled.
  EXPECT_FALSE(ProtectPacket(buf, *header, 1, 1000, *sender));
  // Three plaintext bytes meet MinPlaintextLength(1) = 3, but a span of header + 10 bytes leaves
  // no room for the 16-byte tag after them.
  EXPECT_FALSE(ProtectPacket(std::span(buf).first(*header + 10), *header, 3, 1000, *sender));
  buf[*header] = std::byte{0x01};
  auto size = ProtectPacket(buf, *header, 3, 1000, *sender);
  ASSERT_TRUE(size);
  std::vector<std::byte> packet(buf.begin(), buf.begin() + static_cast<long>(*size));

  auto copy = packet;
  auto opened = UnprotectPacket(copy, 9, *receiver, std::uint64_t{990});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.packet_number, 1000u);
  EXPECT_TRUE(opened->header.key_phase);
  EXPECT_EQ(opened->payload.size(), 3u);

  copy = packet;
  // The sealed packet is 10 + 3 + 16 = 29 bytes, so byte 20 lies inside the tag and authentication
  // fails.
  copy[20] ^= std::byte{0x80};
  EXPECT_FALSE(UnprotectPacket(copy, 9, *receiver, std::uint64_t{990}));
  auto next = receiver->NextKeyPhase();
  ASSERT_TRUE(next);
  copy = packet;
  // The next phase's keys still remove header protection, but the payload was sealed under the
  // current phase and does not authenticate.
  EXPECT_FALSE(UnprotectPacket(copy, 9, *next, std::uint64_t{990}));
  copy = packet;
  // Cut to 20 bytes, the sample starting at 9 + 4 = 13 would need 29 bytes, so header protection
  // cannot be removed.
  EXPECT_FALSE(UnprotectPacket(std::span(copy).first(20), 9, *receiver, std::nullopt));
  EXPECT_FALSE(UnprotectPacket(copy, copy.size(), *receiver, std::nullopt));
}

TEST(StatelessResetTest, MatchesOnlyTrailingTokensOfShortLookingDatagrams) {
  StatelessResetToken token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::byte>(i + 1);
  StatelessResetToken other{};
  std::vector<std::byte> datagram(30, std::byte{0x55});
  // The first byte has its top bit clear, unlike the 0xc3 of long_form below.
  datagram[0] = std::byte{0x43};
  std::copy(token.begin(), token.end(), datagram.end() - 16);
  std::array<StatelessResetToken, 2> tokens{other, token};
  EXPECT_TRUE(IsStatelessReset(datagram, tokens));
  EXPECT_FALSE(IsStatelessReset(datagram, std::span(tokens).first(1)));
  auto long_form = datagram;
  long_form[0] = std::byte{0xc3};
  EXPECT_FALSE(IsStatelessReset(long_form, tokens));
  // These 20 bytes still end in the token, so only their length makes IsStatelessReset refuse
  // them.
  EXPECT_FALSE(IsStatelessReset(std::span(datagram).last(20), tokens));
  // The token alone is matched wherever the datagram is long enough to end in it.
  EXPECT_TRUE(EndsInResetToken(std::span(datagram).last(16), token));
  EXPECT_FALSE(EndsInResetToken(std::span(datagram).last(16), other));
  EXPECT_FALSE(EndsInResetToken(std::span(datagram).last(15), token));
}

}  // namespace
}  // namespace quic
