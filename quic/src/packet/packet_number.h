#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quic {

inline constexpr std::uint64_t kMaxPacketNumber = (std::uint64_t{1} << 62) - 1;

// How many bytes (1-4) to encode full_pn with so that the peer can recover it, given the largest
// packet number it acknowledged (none yet: nullopt) (RFC 9000 §17.1, A.2).
std::size_t PacketNumberLength(std::uint64_t full_pn, std::optional<std::uint64_t> largest_acked);

// The full packet number from a truncated one of pn_length bytes, given the largest packet number
// received so far in its space (none yet: nullopt) (RFC 9000 A.3).
std::uint64_t DecodePacketNumber(std::optional<std::uint64_t> largest_received,
                                 std::uint64_t truncated_pn, std::size_t pn_length);

}  // namespace quic
