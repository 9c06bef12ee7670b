/*
 * Implements HKDF-Extract and TLS 1.3 HKDF-Expand-Label with GnuTLS's HKDF primitives, picking the
 * MAC from the hash algorithm. Both return a freshly sized vector, and any negative GnuTLS return
 * code becomes a failure carrying gnutls_strerror's text.
 */
#include "crypto/hkdf.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/gnutls_datum.h"

namespace quic {
namespace {

gnutls_mac_algorithm_t Mac(HashAlgorithm hash) {
  return hash == HashAlgorithm::kSha384 ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256;
}

}  // namespace

base::Result<std::vector<std::byte>> HkdfExtract(HashAlgorithm hash,
                                                 std::span<const std::byte> salt,
                                                 std::span<const std::byte> ikm) {
  // Extract's output is always one hash length: 32 bytes for SHA-256, 48 for SHA-384.
  std::vector<std::byte> out(HashSize(hash));
  gnutls_datum_t key = Datum(ikm);
  gnutls_datum_t salt_datum = Datum(salt);
  // The input keying material is the HMAC key here, and the salt is passed separately.
  if (int rc = gnutls_hkdf_extract(Mac(hash), &key, &salt_datum, out.data()); rc < 0) {
    return base::Failf("hkdf extract: {}", gnutls_strerror(rc));
  }
  return out;
}

base::Result<std::vector<std::byte>> HkdfExpandLabel(HashAlgorithm hash,
                                                     std::span<const std::byte> secret,
                                                     std::string_view label, std::size_t length) {
  constexpr std::string_view kPrefix = "tls13 ";
  // HKDF-Expand yields at most 255 hash lengths (8160 bytes for SHA-256), the length field has two
  // bytes, and the label length has one. For example, the label "quic key" gives 6 + 8 = 14.
  if (length > 255 * HashSize(hash) || length > 0xffff || kPrefix.size() + label.size() > 255) {
    return base::Fail("hkdf expand label: length out of range");
  }
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; } with no context.
  std::array<std::byte, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  // Big-endian length: 32 is written as 0x00 0x20.
  info[n++] = static_cast<std::byte>(length >> 8);
  info[n++] = static_cast<std::byte>(length);
  info[n++] = static_cast<std::byte>(kPrefix.size() + label.size());
  for (char c : kPrefix) info[n++] = static_cast<std::byte>(c);
  for (char c : label) info[n++] = static_cast<std::byte>(c);
  // The empty context is encoded as a single zero length byte.
  info[n++] = std::byte{0};
  std::vector<std::byte> out(length);
  gnutls_datum_t key = Datum(secret);
  // Only the n bytes actually written are passed, not the whole 259-byte array.
  gnutls_datum_t info_datum = Datum({info.data(), n});
  if (int rc = gnutls_hkdf_expand(Mac(hash), &key, &info_datum, out.data(), length); rc < 0) {
    return base::Failf("hkdf expand label: {}", gnutls_strerror(rc));
  }
  return out;
}

}  // namespace quic
