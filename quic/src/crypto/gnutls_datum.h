#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <span>

namespace quic {

// GnuTLS takes keys, salts and labels as a datum of unsigned char that it only reads.
inline gnutls_datum_t Datum(std::span<const std::byte> bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<std::byte*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

}  // namespace quic
