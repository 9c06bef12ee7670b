#pragma once

#include <vector>

#include "connection/connection_driver.h"
#include "crypto/cipher_suite.h"

namespace quic::internal {

// What tests may vary in the TLS layer; Dial uses the defaults.
struct TlsCryptoSettings {
  // The TLS 1.3 suites offered, in this order; empty: all three.
  std::vector<CipherSuite> cipher_suites;
};

// The handshake and packet protection over GnuTLS that Dial uses.
CryptoFactory TlsCryptoFactory(TlsCryptoSettings settings = {});

}  // namespace quic::internal
