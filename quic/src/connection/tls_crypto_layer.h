#pragma once

#include "connection/connection_driver.h"

namespace quic::internal {

// The handshake and packet protection over GnuTLS that Dial uses.
CryptoFactory TlsCryptoFactory();

}  // namespace quic::internal
