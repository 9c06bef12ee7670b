// Checks the SHA-384 / AES-256-GCM path, which RFC 9001's vectors do not cover, against
// ngtcp2's QUIC crypto helpers (an independent implementation of the same derivations).

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
#include <string_view>

#include "crypto/packet_protection.h"
#include "quic/test_tools/test_hex.h"
#include "wire/cursor.h"

namespace quic {
namespace {

using testhex::Hex;
using wire::AsOctets;
using wire::AsWritableOctets;

// Runs ngtcp2's HKDF-Expand-Label on the same inputs. A nonzero return fails the test, but the
// zero-filled buffer is still returned, so the later comparisons fail too.
std::vector<std::byte> Ngtcp2Label(const ngtcp2_crypto_md& md, std::span<const std::byte> secret,
                                   std::string_view label, std::size_t length) {
  std::vector<std::byte> out(length);
  EXPECT_EQ(ngtcp2_crypto_hkdf_expand_label(
                AsWritableOctets(out).data(), out.size(), &md, AsOctets(secret).data(),
                secret.size(), reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
            0);
  return out;
}

TEST(Ngtcp2CrossCheckTest, Aes256GcmKeysSealingMaskAndKeyUpdateAgree) {
  std::vector<std::byte> secret(48);
  // A fixed 48-byte secret (bytes 3, 10, 17, and so on), sized for SHA-384, so runs are
  // reproducible.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::byte>(i * 7 + 3);
  auto ours = PacketProtection::FromSecret(CipherSuite::kAes256Gcm, secret);
  ASSERT_TRUE(ours);

  ngtcp2_crypto_md md;
  // The hash is passed to ngtcp2 as the GnuTLS digest value cast into its handle pointer.
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA384)));
  // For AES-256-GCM, the packet key and header protection key are both 32 bytes and the IV is 12.
  auto key = Ngtcp2Label(md, secret, "quic key", 32);
  auto iv = Ngtcp2Label(md, secret, "quic iv", 12);
  auto hp = Ngtcp2Label(md, secret, "quic hp", 32);
  EXPECT_EQ(Hex(ours->Key()), Hex(key));
  EXPECT_EQ(Hex(ours->Iv()), Hex(iv));
  EXPECT_EQ(Hex(ours->HeaderProtectionKey()), Hex(hp));
  auto next = ours->NextKeyPhase();
  ASSERT_TRUE(next);
  // The next key phase's secret must equal "quic ku" expanded to the full 48-byte SHA-384 length.
  EXPECT_EQ(Hex(next->Secret()), Hex(Ngtcp2Label(md, secret, "quic ku", 48)));

  // Sealing: ngtcp2 with the same key and the nonce of RFC 9001 §5.3.
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_GCM)),
                          16};
  ngtcp2_crypto_aead_ctx aead_ctx{};
  // The 12 passed here is the nonce length, matching the IV size.
  ASSERT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&aead_ctx, &aead, AsOctets(key).data(), 12), 0);
  const std::uint64_t pn = 0x1234567;
  std::vector<std::byte> nonce = iv;
  // XORs the packet number, big-endian, into the IV's last eight bytes. 0x1234567 changes only the
  // last four bytes, by 01 23 45 67.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::byte>(pn >> (8 * i));
  auto header = testhex::Bytes("41aabb01234567");
  std::vector<std::byte> plaintext(300, std::byte{0x5c});
  std::vector<std::byte> theirs(plaintext.size() + 16);
  ASSERT_EQ(
      ngtcp2_crypto_encrypt(AsWritableOctets(theirs).data(), &aead, &aead_ctx,
                            AsOctets(plaintext).data(), plaintext.size(), AsOctets(nonce).data(),
                            nonce.size(), AsOctets(header).data(), header.size()),
      0);
  ngtcp2_crypto_aead_ctx_free(&aead_ctx);
  // Seal works in place, so the buffer holds the plaintext followed by 16 bytes of room for the
  // tag.
  std::vector<std::byte> sealed = plaintext;
  sealed.resize(plaintext.size() + 16);
  ASSERT_TRUE(ours->Seal(header, sealed, plaintext.size(), pn));
  EXPECT_EQ(Hex(sealed), Hex(theirs));

  // Header protection mask.
  gnutls_cipher_hd_t hd = nullptr;
  gnutls_datum_t hp_key{AsWritableOctets(hp).data(), static_cast<unsigned>(hp.size())};
  std::uint8_t zero_iv[16] = {};
  gnutls_datum_t iv_datum{zero_iv, 16};
  // AES-256-CBC with a zero IV over one 16-byte block gives the same output as a single AES block
  // encryption, which AES header protection uses.
  ASSERT_EQ(gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_256_CBC, &hp_key, &iv_datum), 0);
  ngtcp2_crypto_cipher hp_cipher{
      reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_CBC))};
  ngtcp2_crypto_cipher_ctx hp_ctx{hd};
  std::uint8_t their_mask[NGTCP2_HP_SAMPLELEN] = {};
  // The sample starts 4 bytes into the sealed output, and our side reads its 16-byte sample from
  // the same place.
  ASSERT_EQ(ngtcp2_crypto_hp_mask(their_mask, &hp_cipher, &hp_ctx, AsOctets(sealed).data() + 4), 0);
  gnutls_cipher_deinit(hd);
  std::array<std::byte, 5> mask;
  // Only the first five mask bytes are compared: one masks the first header byte and up to four
  // mask the packet number.
  ASSERT_TRUE(ours->HeaderProtectionMask(std::span(sealed).subspan(4, 16), mask));
  EXPECT_EQ(Hex(mask), Hex(std::span(their_mask, 5)));
}

}  // namespace
}  // namespace quic
