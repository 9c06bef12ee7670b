#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quic {

using StatelessResetToken = std::array<std::byte, 16>;

// The smallest datagram a peer sends as a Stateless Reset (RFC 9000 §10.3).
inline constexpr std::size_t kMinStatelessResetSize = 21;

// True when datagram, which did not decrypt as a packet, may be a Stateless Reset: it looks like
// a short header packet and is large enough (RFC 9000 §10.3).
bool MayBeStatelessReset(std::span<const std::byte> datagram);
// True when datagram ends in token. Compared in constant time (RFC 9000 §10.3.1).
bool EndsInResetToken(std::span<const std::byte> datagram, const StatelessResetToken& token);

// True when datagram may be a Stateless Reset and ends in one of the peer's tokens.
bool IsStatelessReset(std::span<const std::byte> datagram,
                      std::span<const StatelessResetToken> tokens);

}  // namespace quic
