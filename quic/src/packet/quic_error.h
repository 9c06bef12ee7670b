#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"
#include "transport_error.h"

namespace quic {

// CRYPTO_ERROR for a TLS alert (RFC 9001 §4.8): 0x100 + the alert description.
constexpr std::uint64_t CryptoErrorCode(std::uint8_t alert) { return 0x100 + alert; }

// A failure the connection answers with CONNECTION_CLOSE: the transport error code to send (a
// TransportErrorCode, or a CRYPTO_ERROR code from CryptoErrorCode) and a reason phrase.
struct QuicError {
  std::uint64_t code = 0;
  std::string reason;

  QuicError() = default;
  QuicError(TransportErrorCode c, std::string r)
      : code(static_cast<std::uint64_t>(c)), reason(std::move(r)) {}
  QuicError(std::uint64_t c, std::string r) : code(c), reason(std::move(r)) {}

  base::Error ToError() const { return base::Error(reason); }
};

template <typename T>
using QuicResult = std::expected<T, QuicError>;

}  // namespace quic
