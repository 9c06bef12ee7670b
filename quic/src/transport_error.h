#pragma once

#include <cstdint>
#include <string>

namespace quic {

// Transport error codes carried by CONNECTION_CLOSE of type 0x1c (RFC 9000 section 20.1).
enum class TransportErrorCode : std::uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIdLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
};

// CRYPTO_ERROR for a TLS alert (RFC 9001 §4.8): 0x100 + the alert description.
constexpr TransportErrorCode CryptoErrorCode(std::uint8_t alert) {
  return static_cast<TransportErrorCode>(0x100 + alert);
}

// A failure the connection closes with, in a CONNECTION_CLOSE of type 0x1c: the code (a
// TransportErrorCode, or a CRYPTO_ERROR code from CryptoErrorCode), the frame type that caused
// it (0 when none) and a reason for the peer and the logs.
struct TransportError {
  TransportErrorCode code = TransportErrorCode::kNoError;
  std::uint64_t frame_type = 0;
  std::string reason;
};

}  // namespace quic
