/*
 * Maps the crypto enums to printable names and GnuTLS cipher values to CipherSuite. Each name
 * switch covers every enumerator, so its trailing "unknown" is returned only for a value outside
 * the enum.
 */
#include "crypto/cipher_suite.h"

#include <gnutls/gnutls.h>

#include "crypto/encryption_level.h"

namespace quic {

const char* CipherSuiteName(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::kAes128Gcm:
      return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::kAes256Gcm:
      return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::kChaCha20Poly1305:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "unknown";
}

// Any other GnuTLS cipher value falls to the default and yields nullopt, so a caller cannot get a
// suite whose limits and key sizes are undefined.
std::optional<CipherSuite> SuiteFromGnutlsCipher(int gnutls_cipher) {
  switch (gnutls_cipher) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return CipherSuite::kAes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM:
      return CipherSuite::kAes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return CipherSuite::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

const char* EncryptionLevelName(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial:
      return "initial";
    case EncryptionLevel::kHandshake:
      return "handshake";
    case EncryptionLevel::kApplication:
      return "application";
  }
  return "unknown";
}

}  // namespace quic
