/*
 * Picks the encoded length of packet numbers and recovers full numbers from truncated ones, the
 * sender and receiver halves of QUIC's packet number truncation.
 */
#include "packet/packet_number.h"

#include <bit>

namespace quic {

std::size_t PacketNumberLength(std::uint64_t full_pn, std::optional<std::uint64_t> largest_acked) {
  std::uint64_t unacked =
      largest_acked && *largest_acked < full_pn ? full_pn - *largest_acked : full_pn + 1;
  // Twice the range of unacknowledged packets must fit: one bit more than unacked needs.
  std::size_t min_bits = static_cast<std::size_t>(std::bit_width(unacked)) + 1;
  std::size_t bytes = (min_bits + 7) / 8;
  return bytes > 4 ? 4 : bytes;
}

std::uint64_t DecodePacketNumber(std::optional<std::uint64_t> largest_received,
                                 std::uint64_t truncated_pn, std::size_t pn_length) {
  std::uint64_t expected = largest_received ? *largest_received + 1 : 0;
  std::uint64_t win = std::uint64_t{1} << (pn_length * 8);
  std::uint64_t hwin = win / 2;
  std::uint64_t mask = win - 1;
  std::uint64_t candidate = (expected & ~mask) | (truncated_pn & mask);
  // Example: largest 0x17f means 0x180 is expected; one byte gives candidate 0x100, which is at or
  // below 0x180 - 0x80, so it moves a window up to 0x200. The 2^62 check keeps the result a valid
  // packet number.
  if (expected >= hwin && candidate <= expected - hwin &&
      candidate < (std::uint64_t{1} << 62) - win) {
    return candidate + win;
  }
  // Moving a window down only when candidate >= win keeps the result from going below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace quic
