/*
 * Checks DecodePacketNumber on the RFC sample and on cases at the edges of its window, and
 * PacketNumberLength on the RFC sample and its bit boundaries. It then round-trips numbers through
 * both at several distances ahead of the acknowledged one.
 */
#include "packet/packet_number.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PacketNumberTest, DecodesRfc9000SampleAndWindowEdges) {
  struct Case {
    std::optional<std::uint64_t> largest;
    std::uint64_t truncated;
    std::size_t length;
    std::uint64_t expected;
  };
  // Near zero, 0xf0 is more than half a window above the expected 0x11 but cannot move below zero,
  // so it stays as is; near the top, 0xff completes kMaxPacketNumber without moving a window.
  for (const Case& c : {
           Case{0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 A.3
           Case{std::nullopt, 0, 1, 0},
           Case{std::nullopt, 0xff, 1, 0xff},
           Case{0xff, 0x00, 1, 0x100},
           Case{0x100, 0xff, 1, 0xff},   // slightly behind
           Case{0x17f, 0x00, 1, 0x200},  // wraps forward
           Case{0x10, 0xf0, 1, 0xf0},    // no wrap below zero
           Case{kMaxPacketNumber - 1, 0xff, 1, kMaxPacketNumber},
           Case{0xabcd, 0xabce, 4, 0xabce},
       }) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.length), c.expected)
        << std::hex << c.truncated;
  }
}

TEST(PacketNumberTest, LengthCoversTwiceTheUnackedRange) {
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2u);  // RFC 9000 A.2
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(PacketNumberLength(0, std::nullopt), 1u);
  // 126 gives 127 unacknowledged packets, 7 bits plus one, so one byte; 127 gives 128, 8 bits plus
  // one, so two bytes.
  EXPECT_EQ(PacketNumberLength(126, std::nullopt), 1u);
  EXPECT_EQ(PacketNumberLength(127, std::nullopt), 2u);
  // About 2^62 unacknowledged packets would need eight bytes; the result is capped at four.
  EXPECT_EQ(PacketNumberLength(kMaxPacketNumber, 0), 4u);
  // Encoding then decoding at the receiver's largest recovers the number.
  for (std::uint64_t acked : {0ull, 1000ull, 0x12345678ull}) {
    for (std::uint64_t ahead : {1ull, 100ull, 30000ull, 1000000ull}) {
      std::uint64_t pn = acked + ahead;
      std::size_t n = PacketNumberLength(pn, acked);
      // The sender keeps only the low 8 * n bits.
      std::uint64_t truncated = pn & ((std::uint64_t{1} << (8 * n)) - 1);
      EXPECT_EQ(DecodePacketNumber(acked, truncated, n), pn);
    }
  }
}

}  // namespace
}  // namespace quic
