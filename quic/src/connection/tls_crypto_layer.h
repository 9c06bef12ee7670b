#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "connection/connection_driver.h"
#include "crypto/cipher_suite.h"

namespace quic::internal {

// What tests may vary in the TLS layer; Dial uses the defaults.
struct TlsCryptoSettings {
  // The TLS 1.3 suites offered, in this order; empty: all three.
  std::vector<CipherSuite> cipher_suites;
  // Packets one 1-RTT write key protects before we update it; none: half the suite's
  // confidentiality limit.
  std::optional<std::uint64_t> key_update_after_packets;
  // Packets that may fail to authenticate before the connection ends; none: the suite's limit.
  std::optional<std::uint64_t> integrity_limit;
};

// The handshake and packet protection over GnuTLS that Dial uses.
CryptoFactory TlsCryptoFactory(TlsCryptoSettings settings = {});

}  // namespace quic::internal
