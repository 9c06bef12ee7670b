/*
 * Computes and checks the QUIC version 1 Retry Integrity Tag. It seals an empty plaintext with
 * AES-128-GCM under a fixed key and nonce, using as associated data a pseudo-packet built from the
 * original DCID and the Retry packet. VerifyRetryIntegrity splits off the received tag, recomputes
 * it over the rest and compares the two.
 */
#include "crypto/retry_integrity.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <vector>

#include "crypto/gnutls_datum.h"
#include "wire/cursor.h"

namespace quic {
namespace {

// The fixed QUIC version 1 key and nonce of the Retry Integrity Tag (RFC 9001 §5.8).
constexpr std::array<std::byte, 16> kRetryKeyV1 =
    wire::ByteArray({0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3,
                     0x68, 0xc8, 0x4e});
constexpr std::array<std::byte, 12> kRetryNonceV1 =
    wire::ByteArray({0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb});

}  // namespace

base::Result<std::array<std::byte, kRetryIntegrityTagSize>> RetryIntegrityTag(
    std::span<const std::byte> odcid, std::span<const std::byte> retry_without_tag) {
  // The pseudo-packet stores this length in a single byte, so a longer connection ID cannot be
  // encoded.
  if (odcid.size() > 255) return base::Fail("retry integrity: connection id too long");
  // The Retry pseudo-packet: the original DCID with its length, then the Retry packet.
  std::vector<std::byte> pseudo;
  pseudo.reserve(1 + odcid.size() + retry_without_tag.size());
  pseudo.push_back(static_cast<std::byte>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());

  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_datum_t key = Datum(kRetryKeyV1);
  if (int rc = gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key); rc < 0) {
    return base::Failf("retry integrity: {}", gnutls_strerror(rc));
  }
  std::array<std::byte, kRetryIntegrityTagSize> tag{};
  std::size_t tag_length = tag.size();
  // No plaintext is passed, so the only output is the 16-byte tag over the pseudo-packet given as
  // associated data.
  int rc =
      gnutls_aead_cipher_encrypt(aead, kRetryNonceV1.data(), kRetryNonceV1.size(), pseudo.data(),
                                 pseudo.size(), tag.size(), nullptr, 0, tag.data(), &tag_length);
  gnutls_aead_cipher_deinit(aead);
  if (rc < 0 || tag_length != tag.size()) {
    return base::Failf("retry integrity: {}", gnutls_strerror(rc));
  }
  return tag;
}

bool VerifyRetryIntegrity(std::span<const std::byte> odcid,
                          std::span<const std::byte> retry_packet) {
  // A packet shorter than the tag cannot hold one and is refused.
  if (retry_packet.size() < kRetryIntegrityTagSize) return false;
  std::size_t body = retry_packet.size() - kRetryIntegrityTagSize;
  auto tag = RetryIntegrityTag(odcid, retry_packet.first(body));
  if (!tag) return false;
  // All 16 byte differences are ORed together with no early exit, so the time taken does not
  // depend on where the first mismatch lies.
  std::byte diff{0};
  for (std::size_t i = 0; i < kRetryIntegrityTagSize; ++i)
    diff |= (*tag)[i] ^ retry_packet[body + i];
  return diff == std::byte{0};
}

}  // namespace quic
