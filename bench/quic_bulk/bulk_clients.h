#pragma once

#include <cstdint>
#include <string>

#include "bulk_protocol.h"
#include "quic/datagram_socket.h"

namespace quic_bulk {

// One transfer on a fresh connection; the handshake is not counted.
struct TransferResult {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // of this process, user and system
  std::string error;       // empty when the transfer completed
};

struct TransferSpec {
  quic::UdpAddress node;
  std::string ca_pem;
  Direction direction = Direction::kUpload;
  std::uint64_t bytes = 0;
};

// Our client (quic::Dial).
TransferResult RunOurClient(const TransferSpec& spec);
// The reference client on libngtcp2.
TransferResult RunNgtcp2Client(const TransferSpec& spec);

}  // namespace quic_bulk
