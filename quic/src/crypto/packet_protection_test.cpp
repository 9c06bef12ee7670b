/*
 * Checks packet protection against the RFC 9001 example values kept in the test vectors header.
 * Those cover the Initial secrets and keys, the protected client and server Initial packets, the
 * ChaCha20 short-header packet and mask, next-phase derivation and the Retry integrity tag. The
 * tests also show that Open refuses an altered header, body or tag byte and a wrong packet number,
 * that undersized buffers fail, and that each suite round-trips and refuses a secret one byte too
 * long. Protect rebuilds a sender's steps from Seal and HeaderProtectionMask alone.
 */
#include "crypto/packet_protection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hkdf.h"
#include "crypto/initial_keys.h"
#include "crypto/retry_integrity.h"
#include "quic/test_tools/rfc9001_vectors.h"
#include "quic/test_tools/test_hex.h"

namespace quic {
namespace {

using testhex::Bytes;
using testhex::Hex;

TEST(InitialKeysTest, SecretsAndKeysMatchRfc9001) {
  auto dcid = Bytes(rfc9001::kDcid);
  // The Initial secret is HKDF-Extract of the destination connection ID with the version 1 salt,
  // using SHA-256.
  auto initial = HkdfExtract(HashAlgorithm::kSha256, kInitialSaltV1, dcid);
  ASSERT_TRUE(initial);
  EXPECT_EQ(Hex(*initial), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");

  auto secrets = DeriveInitialSecrets(dcid);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(Hex(secrets->client),
            "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(Hex(secrets->server),
            "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");

  auto keys = DeriveInitialKeys(dcid);
  ASSERT_TRUE(keys);
  // Here write keys are the client's and read keys the server's, which the server test relies on
  // when keys->read opens the server's packet.
  EXPECT_EQ(Hex(keys->write.Key()), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(keys->write.Iv()), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(keys->write.HeaderProtectionKey()), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(Hex(keys->read.Key()), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(Hex(keys->read.Iv()), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(Hex(keys->read.HeaderProtectionKey()), "c206b8d9b9f0f37644430b490eeaa314");
}

// Protects header + payload the way a sender does, with the primitives only.
std::vector<std::byte> Protect(PacketProtection& keys, std::vector<std::byte> header,
                               const std::vector<std::byte>& payload, std::uint64_t pn,
                               std::size_t pn_length) {
  // One buffer holds the header, then the payload, then room for the tag.
  std::vector<std::byte> packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + kAeadTagSize);
  std::span<std::byte> body(packet.data() + header.size(), payload.size() + kAeadTagSize);
  EXPECT_TRUE(keys.Seal(header, body, payload.size(), pn));
  // The packet number is the last pn_length bytes of the header.
  std::size_t pn_offset = header.size() - pn_length;
  std::array<std::byte, 5> mask;
  // The sample starts four bytes into the packet number, whatever its length. It is taken from the
  // sealed bytes, so Seal has to run first.
  EXPECT_TRUE(keys.HeaderProtectionMask(std::span(packet).subspan(pn_offset + 4, 16), mask));
  // Long headers (top bit set) mask the low four bits of the first byte, and short headers mask
  // the low five.
  packet[0] ^=
      mask[0] & ((packet[0] & std::byte{0x80}) != std::byte{0} ? std::byte{0x0f} : std::byte{0x1f});
  // Only the packet number's own bytes are masked, with mask bytes 1 to pn_length.
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

TEST(PacketProtectionTest, ClientInitialMatchesRfc9001) {
  auto keys = DeriveInitialKeys(Bytes(rfc9001::kDcid));
  ASSERT_TRUE(keys);
  auto payload = Bytes(rfc9001::kClientCryptoFrame);
  // resize pads the payload with zero bytes up to the vector's size before sealing.
  payload.resize(rfc9001::kClientPayloadSize);
  // Packet number 2, encoded in 4 bytes.
  auto packet = Protect(keys->write, Bytes(rfc9001::kClientHeader), payload, 2, 4);
  EXPECT_EQ(Hex(packet), Hex(Bytes(rfc9001::kClientProtected)));
  std::array<std::byte, 5> mask;
  // Checks the mask on its own for a fixed sample.
  ASSERT_TRUE(keys->write.HeaderProtectionMask(Bytes("d1b1c98dd7689fb8ec11d242b123dc9b"), mask));
  EXPECT_EQ(Hex(mask), "437b9aec36");
}

TEST(PacketProtectionTest, ServerInitialMatchesAndOpens) {
  auto keys = DeriveInitialKeys(Bytes(rfc9001::kDcid));
  ASSERT_TRUE(keys);
  // Built directly from the server's Initial secret so that the server's write side exists. It
  // uses AES-128-GCM, the suite of Initial packets.
  auto server_write = PacketProtection::FromSecret(
      CipherSuite::kAes128Gcm, DeriveInitialSecrets(Bytes(rfc9001::kDcid))->server);
  ASSERT_TRUE(server_write);
  auto header = Bytes(rfc9001::kServerHeader);
  auto packet = Protect(*server_write, header, Bytes(rfc9001::kServerPayload), 1, 2);
  EXPECT_EQ(Hex(packet), Hex(Bytes(rfc9001::kServerProtected)));

  // The client opens it with its read keys once the header is unprotected.
  std::copy(header.begin(), header.end(), packet.begin());
  std::span<std::byte> body(packet.data() + header.size(), packet.size() - header.size());
  // The header copied back in clear serves as associated data, and the packet number must be the 1
  // it was sealed with.
  auto opened = keys->read.Open(header, body, 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(body.first(*opened)), Hex(Bytes(rfc9001::kServerPayload)));
}

TEST(PacketProtectionTest, OpenRefusesTamperedPacketsAndWrongNumbers) {
  auto keys = DeriveInitialKeys(Bytes(rfc9001::kDcid));
  ASSERT_TRUE(keys);
  auto header = Bytes(rfc9001::kServerHeader);
  auto protected_packet = Bytes(rfc9001::kServerProtected);
  // Puts the clear header back so that only each case's change, not header protection, makes Open
  // fail.
  std::copy(header.begin(), header.end(), protected_packet.begin());
  struct Case {
    const char* name;
    std::size_t flip;  // byte to flip, or npos for none
    std::uint64_t pn;
  };
  // A header flip alters the associated data and a body flip the ciphertext. Index 120 is clamped
  // to the last byte when the packet is shorter, and the last byte is always part of the tag.
  for (const Case& c : {Case{"header", 3, 1}, Case{"body", 30, 1}, Case{"tag", 120, 1},
                        Case{"packet number", std::string::npos, 2}}) {
    auto packet = protected_packet;
    if (c.flip != std::string::npos) packet[std::min(c.flip, packet.size() - 1)] ^= std::byte{1};
    std::span<std::byte> body(packet.data() + header.size(), packet.size() - header.size());
    EXPECT_FALSE(keys->read.Open(std::span(packet).first(header.size()), body, c.pn)) << c.name;
  }
  std::array<std::byte, 4> short_body{};
  // Four bytes cannot hold a 16-byte tag.
  EXPECT_FALSE(keys->read.Open(header, short_body, 1));
  std::array<std::byte, 8> small{};
  // Eight bytes cannot hold even an empty plaintext plus the tag.
  EXPECT_FALSE(keys->write.Seal(header, small, 0, 1));
}

TEST(PacketProtectionTest, ChaCha20ShortHeaderMatchesRfc9001) {
  auto keys =
      PacketProtection::FromSecret(CipherSuite::kChaCha20Poly1305, Bytes(rfc9001::kChaChaSecret));
  ASSERT_TRUE(keys);
  EXPECT_EQ(Hex(keys->Key()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(Hex(keys->Iv()), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(Hex(keys->HeaderProtectionKey()),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // Protect treats the last three header bytes as the packet number, since pn_length is 3.
  auto packet = Protect(*keys, Bytes("4200bff4"), Bytes("01"), 654360564, 3);
  EXPECT_EQ(Hex(packet), rfc9001::kChaChaPacket);
  std::array<std::byte, 5> mask;
  ASSERT_TRUE(keys->HeaderProtectionMask(Bytes("5e5cd55c41f69080575d7999c25a5bfb"), mask));
  EXPECT_EQ(Hex(mask), "aefefe7d03");
  // The mask does not depend on earlier calls (the cipher's IV is reset each time).
  ASSERT_TRUE(keys->HeaderProtectionMask(Bytes("5e5cd55c41f69080575d7999c25a5bfb"), mask));
  EXPECT_EQ(Hex(mask), "aefefe7d03");
}

TEST(PacketProtectionTest, NextKeyPhaseDerivesKuAndKeepsHeaderKey) {
  auto keys =
      PacketProtection::FromSecret(CipherSuite::kChaCha20Poly1305, Bytes(rfc9001::kChaChaSecret));
  ASSERT_TRUE(keys);
  // The next secret comes from "quic ku" over the current one.
  auto next = keys->NextKeyPhase();
  ASSERT_TRUE(next);
  EXPECT_EQ(Hex(next->Secret()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  EXPECT_EQ(Hex(next->HeaderProtectionKey()), Hex(keys->HeaderProtectionKey()));
  EXPECT_NE(Hex(next->Key()), Hex(keys->Key()));
  // Recomputes the 32-byte ChaCha20 key from the new secret, which shows Make keyed the new phase
  // from it and not from the old secret.
  auto expected_key = HkdfExpandLabel(HashAlgorithm::kSha256, next->Secret(), "quic key", 32);
  ASSERT_TRUE(expected_key);
  EXPECT_EQ(Hex(next->Key()), Hex(*expected_key));
}

TEST(PacketProtectionTest, EverySuiteRoundTripsAndRefusesWrongSecretSize) {
  for (CipherSuite suite :
       {CipherSuite::kAes128Gcm, CipherSuite::kAes256Gcm, CipherSuite::kChaCha20Poly1305}) {
    // The secret's size must equal the suite's hash size.
    std::vector<std::byte> secret(HashSize(SuiteHash(suite)), std::byte{0x5a});
    auto sender = PacketProtection::FromSecret(suite, secret);
    auto receiver = PacketProtection::FromSecret(suite, secret);
    ASSERT_TRUE(sender && receiver) << CipherSuiteName(suite);
    auto header = Bytes("41aabbccdd01");
    std::vector<std::byte> body(100 + kAeadTagSize, std::byte{0x11});
    // The largest 62-bit packet number reaches all 8 nonce bytes that Nonce XORs.
    ASSERT_TRUE(sender->Seal(header, body, 100, 0x3fffffffffffffff));
    auto opened = receiver->Open(header, body, 0x3fffffffffffffff);
    ASSERT_TRUE(opened) << CipherSuiteName(suite);
    EXPECT_EQ(*opened, 100u);
    // Open restored the plaintext in place over the same buffer.
    EXPECT_TRUE(
        std::all_of(body.begin(), body.begin() + 100, [](auto b) { return b == std::byte{0x11}; }));
    std::vector<std::byte> wrong(HashSize(SuiteHash(suite)) + 1, std::byte{1});
    // One byte too long, so FromSecret must refuse it.
    EXPECT_FALSE(PacketProtection::FromSecret(suite, wrong));
  }
}

TEST(RetryIntegrityTest, MatchesRfc9001AndRefusesOtherOdcidOrBytes) {
  auto retry = Bytes(rfc9001::kRetry);
  auto dcid = Bytes(rfc9001::kDcid);
  // The tag covers everything but the Retry packet's last 16 bytes, which hold the tag itself.
  auto tag = RetryIntegrityTag(dcid, std::span(retry).first(retry.size() - 16));
  ASSERT_TRUE(tag);
  EXPECT_EQ(Hex(*tag), "04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(VerifyRetryIntegrity(dcid, retry));
  auto other = dcid;
  other[0] ^= std::byte{1};
  // The tag depends on the original destination connection ID, so changing one byte of it fails
  // verification.
  EXPECT_FALSE(VerifyRetryIntegrity(other, retry));
  auto tampered = retry;
  tampered[10] ^= std::byte{1};
  EXPECT_FALSE(VerifyRetryIntegrity(dcid, tampered));
  // Ten bytes cannot even hold a tag.
  EXPECT_FALSE(VerifyRetryIntegrity(dcid, std::span(retry).first(10)));
}

}  // namespace
}  // namespace quic
