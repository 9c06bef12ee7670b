/*
 * Converts between GnuTLS record encryption levels and EncryptionLevel in both directions.
 * FromGnutls returns nullopt for any level outside the three it maps, so its caller must handle
 * that case. ToGnutls covers every enumerator, and its final return is reached only for a value
 * outside the enum.
 */
#pragma once

#include <gnutls/gnutls.h>

#include <optional>

#include "crypto/encryption_level.h"

namespace quic {

// GnuTLS's names of the encryption levels; 0-RTT, which a client never uses, has none here.
inline std::optional<EncryptionLevel> FromGnutls(gnutls_record_encryption_level_t level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL:
      return EncryptionLevel::kInitial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE:
      return EncryptionLevel::kHandshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION:
      return EncryptionLevel::kApplication;
    default:
      return std::nullopt;
  }
}

// Inverse of FromGnutls for the three levels; for example, kHandshake maps to
// GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE and back.
inline gnutls_record_encryption_level_t ToGnutls(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial:
      return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::kHandshake:
      return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::kApplication:
      return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

}  // namespace quic
