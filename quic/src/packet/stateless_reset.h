#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quic {

using StatelessResetToken = std::array<std::byte, 16>;

// The smallest datagram a peer sends as a Stateless Reset (RFC 9000 §10.3).
inline constexpr std::size_t kMinStatelessResetSize = 21;

// True when datagram, which did not decrypt as a packet, is a Stateless Reset: it looks like a
// short header packet, is large enough, and ends in one of the peer's tokens. Compared in
// constant time (RFC 9000 §10.3.1).
bool IsStatelessReset(std::span<const std::byte> datagram,
                      std::span<const StatelessResetToken> tokens);

}  // namespace quic
