#pragma once

#include <cstdint>
#include <string>

#include "packet/quic_error.h"

namespace quic {

// A failure the protocol core closes the connection with: the code, the frame type that caused
// it (0 when none) and a reason for the peer and the logs.
struct TransportError {
  TransportErrorCode code = TransportErrorCode::kNoError;
  std::uint64_t frame_type = 0;
  std::string reason;
};

}  // namespace quic
