#pragma once

#include <expected>

#include "frame/frame.h"
#include "transport_error.h"

namespace quic {

// A peer's protocol violation as the error that closes the connection, blamed on the frame of
// the given type (or on none).
inline std::unexpected<TransportError> Violation(TransportErrorCode code,
                                                 frame::FrameType frame_type, const char* reason) {
  return std::unexpected(TransportError{code, frame::TypeCode(frame_type), reason});
}
inline std::unexpected<TransportError> Violation(TransportErrorCode code, const char* reason) {
  return std::unexpected(TransportError{code, 0, reason});
}

}  // namespace quic
