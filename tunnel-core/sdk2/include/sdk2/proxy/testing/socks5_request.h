#pragma once

// What a SOCKS5 client writes to reach 127.0.0.1:port through the local proxy.

#include <array>
#include <cstdint>
#include <vector>

namespace tunnelcore::proxy::testing {

// The greeting, offering only "no authentication".
inline constexpr std::array<std::uint8_t, 3> kSocks5Greeting{0x05, 0x01, 0x00};

// CONNECT to the IPv4 address 127.0.0.1 and `port`.
inline std::array<std::uint8_t, 10> Socks5ConnectRequest(std::uint16_t port) {
  return {0x05,
          0x01,
          0x00,
          0x01,
          127,
          0,
          0,
          1,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

// The greeting and the CONNECT as one write, the way a client that does not wait for the
// method answer sends them.
inline std::vector<std::uint8_t> Socks5ConnectLoopback(std::uint16_t port) {
  std::vector<std::uint8_t> bytes(kSocks5Greeting.begin(), kSocks5Greeting.end());
  const auto request = Socks5ConnectRequest(port);
  bytes.insert(bytes.end(), request.begin(), request.end());
  return bytes;
}

}  // namespace tunnelcore::proxy::testing
