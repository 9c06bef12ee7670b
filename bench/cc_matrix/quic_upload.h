#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "path.h"
#include "quic/datagram_socket.h"
#include "testnode/quic_node.h"

namespace ccmatrix {

enum class Controller { kBbr, kFixedRate };

// A QUIC node whose streams discard what they read, counting it.
tunnelcore::Result<std::unique_ptr<testnode::QuicNode>> StartSinkNode(const std::string& ip);

// Uploads over one connection of our QUIC client, with the controller installed right after the
// handshake as the tunnel installs it, to the node at `server` (through the relay or the TUN
// path); goodput is what the node received after the warm-up.
CellResult QuicUpload(testnode::QuicNode& node, const quic::UdpAddress& server,
                      Controller controller, std::uint64_t fixed_rate_bytes_per_second,
                      std::chrono::milliseconds warmup, std::chrono::milliseconds measure);

}  // namespace ccmatrix
