#include "crypto/retry_integrity.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <vector>

namespace quic {
namespace {

// The fixed QUIC version 1 key and nonce of the Retry Integrity Tag (RFC 9001 §5.8).
constexpr std::array<std::uint8_t, 16> kRetryKeyV1 = {
    0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

base::Result<std::array<std::uint8_t, kRetryIntegrityTagSize>> RetryIntegrityTag(
    std::span<const std::uint8_t> odcid, std::span<const std::uint8_t> retry_without_tag) {
  if (odcid.size() > 255) return base::Fail("retry integrity: connection id too long");
  // The Retry pseudo-packet: the original DCID with its length, then the Retry packet.
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + odcid.size() + retry_without_tag.size());
  pseudo.push_back(static_cast<std::uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());

  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_datum_t key = {const_cast<unsigned char*>(kRetryKeyV1.data()), kRetryKeyV1.size()};
  if (int rc = gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key); rc < 0) {
    return base::Failf("retry integrity: {}", gnutls_strerror(rc));
  }
  std::array<std::uint8_t, kRetryIntegrityTagSize> tag{};
  std::size_t tag_length = tag.size();
  int rc =
      gnutls_aead_cipher_encrypt(aead, kRetryNonceV1.data(), kRetryNonceV1.size(), pseudo.data(),
                                 pseudo.size(), tag.size(), nullptr, 0, tag.data(), &tag_length);
  gnutls_aead_cipher_deinit(aead);
  if (rc < 0 || tag_length != tag.size()) {
    return base::Failf("retry integrity: {}", gnutls_strerror(rc));
  }
  return tag;
}

bool VerifyRetryIntegrity(std::span<const std::uint8_t> odcid,
                          std::span<const std::uint8_t> retry_packet) {
  if (retry_packet.size() < kRetryIntegrityTagSize) return false;
  std::size_t body = retry_packet.size() - kRetryIntegrityTagSize;
  auto tag = RetryIntegrityTag(odcid, retry_packet.first(body));
  if (!tag) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kRetryIntegrityTagSize; ++i)
    diff |= (*tag)[i] ^ retry_packet[body + i];
  return diff == 0;
}

}  // namespace quic
