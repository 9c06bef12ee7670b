#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "pkg/error.h"

namespace quic {

// Transport error codes (RFC 9000 §20.1).
enum class TransportErrorCode : std::uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // + the TLS alert description
};

// CRYPTO_ERROR for a TLS alert (RFC 9001 §4.8).
constexpr std::uint64_t CryptoErrorCode(std::uint8_t alert) { return 0x100 + alert; }

// A failure the connection answers with CONNECTION_CLOSE: the transport error code to send and a
// reason phrase.
struct QuicError {
  std::uint64_t code = 0;
  std::string reason;

  QuicError() = default;
  QuicError(TransportErrorCode c, std::string r)
      : code(static_cast<std::uint64_t>(c)), reason(std::move(r)) {}
  QuicError(std::uint64_t c, std::string r) : code(c), reason(std::move(r)) {}

  tunnelcore::Error ToError() const { return tunnelcore::Error(reason); }
};

template <typename T>
using QuicResult = std::expected<T, QuicError>;

}  // namespace quic
