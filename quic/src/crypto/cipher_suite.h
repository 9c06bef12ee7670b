#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quic {

// The TLS 1.3 cipher suites QUIC packets may be protected with (RFC 9001 §5.3). AES-128-CCM is
// not offered.
enum class CipherSuite : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

enum class HashAlgorithm : std::uint8_t { kSha256, kSha384 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadIvSize = 12;
inline constexpr std::size_t kHeaderProtectionSampleSize = 16;
inline constexpr std::size_t kMaxSecretSize = 48;

constexpr HashAlgorithm SuiteHash(CipherSuite suite) {
  return suite == CipherSuite::kAes256Gcm ? HashAlgorithm::kSha384 : HashAlgorithm::kSha256;
}
constexpr std::size_t HashSize(HashAlgorithm hash) {
  return hash == HashAlgorithm::kSha384 ? 48 : 32;
}
constexpr std::size_t SuiteKeySize(CipherSuite suite) {
  return suite == CipherSuite::kAes128Gcm ? 16 : 32;
}
// The header protection key has the AEAD key's size for all three suites.
constexpr std::size_t SuiteHeaderProtectionKeySize(CipherSuite suite) {
  return SuiteKeySize(suite);
}

// How many packets one key may protect, and how many forged packets may fail to open under it,
// before the key must be updated or the connection closed (RFC 9001 §6.6).
constexpr std::uint64_t SuiteConfidentialityLimit(CipherSuite suite) {
  return suite == CipherSuite::kChaCha20Poly1305 ? (std::uint64_t{1} << 62)
                                                 : (std::uint64_t{1} << 23);
}
constexpr std::uint64_t SuiteIntegrityLimit(CipherSuite suite) {
  return suite == CipherSuite::kChaCha20Poly1305 ? (std::uint64_t{1} << 36)
                                                 : (std::uint64_t{1} << 52);
}

const char* CipherSuiteName(CipherSuite suite);

// The suite of a GnuTLS cipher algorithm value (gnutls_cipher_algorithm_t), if QUIC can use it.
std::optional<CipherSuite> SuiteFromGnutlsCipher(int gnutls_cipher);

}  // namespace quic
