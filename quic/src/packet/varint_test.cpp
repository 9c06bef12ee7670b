/*
 * Checks varint decoding and encoding against known samples, refusal of truncated and out-of-range
 * input, and the bounds checks of the fixed-width readers.
 */
#include "packet/varint.h"

#include <gtest/gtest.h>

#include "quic/test_tools/test_hex.h"

namespace quic {
namespace {

using testhex::Bytes;
using testhex::Hex;

// Each sample must decode to its value and use every byte. Only shortest forms must round-trip,
// because the two-byte 4025 decodes to 37 but the writer encodes 37 as 25.
TEST(VarIntTest, Rfc9000SamplesDecodeAndShortestFormsEncode) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    bool shortest;
  };
  for (const Case& c :
       {Case{"c2197c5eff14e88c", 151288809941952652, true}, Case{"9d7f3e7d", 494878333, true},
        Case{"7bbd", 15293, true}, Case{"25", 37, true}, Case{"4025", 37, false},
        Case{"ffffffffffffffff", kMaxVarInt, true}}) {
    auto bytes = Bytes(c.hex);
    ByteReader r(bytes);
    std::uint64_t v;
    ASSERT_TRUE(r.ReadVarInt(v)) << c.hex;
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
    if (c.shortest) {
      std::array<std::uint8_t, 8> out;
      ByteWriter w(out);
      ASSERT_TRUE(w.WriteVarInt(c.value));
      EXPECT_EQ(Hex(w.Written()), c.hex);
      EXPECT_EQ(VarIntSize(c.value), bytes.size());
    }
  }
}

TEST(VarIntTest, TruncatedInputAndOverflowAreRefused) {
  // Each input, the empty one included, ends before the length its prefix announces. Each read
  // must fail and leave the offset at 0.
  for (const char* hex : {"", "40", "9d7f3e", "c2197c5eff14e8"}) {
    auto bytes = Bytes(hex);
    ByteReader r(bytes);
    std::uint64_t v;
    EXPECT_FALSE(r.ReadVarInt(v)) << hex;
    EXPECT_EQ(r.Offset(), 0u);
  }
  std::array<std::uint8_t, 8> out;
  ByteWriter w(out);
  EXPECT_FALSE(w.WriteVarInt(kMaxVarInt + 1));
  EXPECT_EQ(VarIntSize(kMaxVarInt + 1), 0u);
  // 64 needs two bytes, and 3 is not one of the permitted lengths.
  EXPECT_FALSE(w.WriteVarInt(64, 1));
  EXPECT_FALSE(w.WriteVarInt(1, 3));
  ASSERT_TRUE(w.WriteVarInt(37, 2));
  EXPECT_EQ(Hex(w.Written()), "4025");
  // The buffer holds one byte, but 300 needs two and a U16 needs two, so both writes fail for lack
  // of space.
  std::array<std::uint8_t, 1> tiny;
  ByteWriter small(tiny);
  EXPECT_FALSE(small.WriteVarInt(300));
  EXPECT_FALSE(small.WriteU16(1));
}

TEST(ByteReaderTest, FixedReadsStopAtTheEnd) {
  auto bytes = Bytes("0102030405");
  ByteReader r(bytes);
  std::uint32_t v32;
  std::uint16_t v16;
  std::span<const std::uint8_t> span;
  ASSERT_TRUE(r.ReadU32(v32));
  EXPECT_EQ(v32, 0x01020304u);
  // Only one byte is left after the U32, so every request for two bytes fails without consuming
  // it, which leaves it for the final one-byte read.
  EXPECT_FALSE(r.ReadU16(v16));
  EXPECT_FALSE(r.ReadBytes(2, span));
  EXPECT_FALSE(r.Skip(2));
  ASSERT_TRUE(r.ReadBytes(1, span));
  EXPECT_EQ(span[0], 5);
  EXPECT_TRUE(r.Empty());
}

}  // namespace
}  // namespace quic
