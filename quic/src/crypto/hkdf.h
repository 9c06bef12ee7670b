#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/cipher_suite.h"

namespace quic {

// HKDF-Extract (RFC 5869) with the given hash; the result has the hash's size.
base::Result<std::vector<std::byte>> HkdfExtract(HashAlgorithm hash,
                                                 std::span<const std::byte> salt,
                                                 std::span<const std::byte> ikm);

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 §7.1) with an empty context; label without "tls13 ".
base::Result<std::vector<std::byte>> HkdfExpandLabel(HashAlgorithm hash,
                                                     std::span<const std::byte> secret,
                                                     std::string_view label, std::size_t length);

}  // namespace quic
