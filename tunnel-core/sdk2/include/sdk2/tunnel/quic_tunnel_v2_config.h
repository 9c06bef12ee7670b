#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tunnelcore::tunnel {

struct QuicTunnelV2Config {
  std::string Server;  // host and port of the node
  std::string Token;
  std::string ObfuscationKey;             // bytes of the datagram key; empty means no obfuscation
  std::string CongestionControl = "bbr";  // shown in debug lines only
  std::uint64_t SendBps = 0;              // 0 selects BBR, else the fixed rate in bytes/s
  std::chrono::nanoseconds MaxIdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds KeepAlivePeriod = std::chrono::seconds(10);
  bool Debug = false;
  std::uint64_t InitialStreamReceiveWindow = 2u << 20;
  std::uint64_t MaxStreamReceiveWindow = 2u << 20;
  std::uint64_t InitialConnectionReceiveWindow = 5u << 20;
  std::uint64_t MaxConnectionReceiveWindow = 5u << 20;
  std::int64_t MaxIncomingStreams = 32;
  std::string BufferSize = "32KB";
};

// The defaults, with the built-in obfuscation key.
QuicTunnelV2Config DefaultQuicTunnelV2Config();

}  // namespace tunnelcore::tunnel
