/*
 * Tests the byte cursor: variable-length integer decoding and shortest-form encoding, refusal of
 * truncated input and of values or lengths that cannot be encoded, and big-endian fixed-width
 * reads and writes. A Reader that refuses a read keeps its position. A Writer that refuses a write
 * writes nothing more after it.
 */
#include "wire/cursor.h"

#include <gtest/gtest.h>

#include <array>

#include "quic/test_tools/test_hex.h"

namespace quic::wire {
namespace {

using testhex::Bytes;
using testhex::Hex;

TEST(VarIntTest, Rfc9000SamplesDecodeAndShortestFormsEncode) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    bool shortest;
  };
  // "4025" is a two-byte form of 37, so it decodes but is not re-encoded, because the writer's
  // shortest form is the single byte "25".
  for (const Case& c :
       {Case{"c2197c5eff14e88c", 151288809941952652, true}, Case{"9d7f3e7d", 494878333, true},
        Case{"7bbd", 15293, true}, Case{"25", 37, true}, Case{"4025", 37, false},
        Case{"ffffffffffffffff", kMaxVarint, true}}) {
    auto bytes = Bytes(c.hex);
    Reader r(bytes);
    auto v = r.Varint();
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.Empty());
    if (c.shortest) {
      std::array<std::byte, 8> out;
      Writer w(out);
      w.Varint(c.value);
      ASSERT_TRUE(w.Ok());
      EXPECT_EQ(Hex(w.Written()), c.hex);
      EXPECT_EQ(VarintSize(c.value), bytes.size());
    }
  }
}

TEST(VarIntTest, TruncatedInputAndOverflowAreRefused) {
  // The top two bits of the first byte give the length, so "40" announces two bytes but has one,
  // and "9d7f3e" announces four but has three.
  for (const char* hex : {"", "40", "9d7f3e", "c2197c5eff14e8"}) {
    auto bytes = Bytes(hex);
    Reader r(bytes);
    EXPECT_FALSE(r.Varint()) << hex;
    // A refused decode consumes nothing; the position stays at 0.
    EXPECT_EQ(r.Position(), 0u);
  }
  EXPECT_EQ(VarintSize(kMaxVarint + 1), 0u);
  // Each refused write leaves the buffer as it was and marks the writer.
  struct Case {
    std::uint64_t value;
    std::size_t length;  // 0: the shortest encoding
  };
  for (const Case& c :
       {Case{kMaxVarint + 1, 0}, Case{64, 1}, Case{1, 3}, Case{1, 16}, Case{kMaxVarint + 1, 8}}) {
    std::array<std::byte, 8> out{};
    Writer w(out);
    if (c.length == 0) {
      w.Varint(c.value);
    } else {
      w.Varint(c.value, c.length);
    }
    EXPECT_FALSE(w.Ok()) << c.value << " in " << c.length;
    EXPECT_EQ(w.Size(), 0u);
  }
  std::array<std::byte, 8> out;
  Writer w(out);
  // An explicit length forces the non-shortest form decoded in the earlier test.
  w.Varint(37, 2);
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(Hex(w.Written()), "4025");
  std::array<std::byte, 1> tiny;
  Writer small(tiny);
  // 300 needs two bytes, but the buffer has one.
  small.Varint(300);
  EXPECT_FALSE(small.Ok());
  Writer small16(tiny);
  small16.U16(1);
  EXPECT_FALSE(small16.Ok());
}

TEST(ByteReaderTest, FixedReadsStopAtTheEnd) {
  auto bytes = Bytes("0102030405");
  Reader r(bytes);
  auto v32 = r.U32();
  ASSERT_TRUE(v32);
  EXPECT_EQ(*v32, 0x01020304u);
  // After the 4-byte read only one byte is left, so each larger read fails without moving the
  // cursor, as the final read of 5 shows.
  EXPECT_FALSE(r.U16());
  EXPECT_FALSE(r.Bytes(2));
  EXPECT_FALSE(r.Skip(2));
  EXPECT_FALSE(r.BigEndian(9));
  auto last = r.Bytes(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(static_cast<int>((*last)[0]), 5);
  EXPECT_TRUE(r.Empty());
}

TEST(ByteWriterTest, FixedWritesAreBigEndianAndStickyOnOverflow) {
  std::array<std::byte, 7> out;
  Writer w(out);
  w.U16(0x0102);
  w.U32(0x03040506);
  w.BigEndian(0x0708, 2);  // does not fit: nothing written, nor anything after
  w.Byte(0x09);
  EXPECT_FALSE(w.Ok());
  // The U16 and U32 fill six of seven bytes; the one byte Byte(0x09) needs is free, but the
  // earlier failure blocks it.
  EXPECT_EQ(Hex(w.Written()), "010203040506");
}

}  // namespace
}  // namespace quic::wire
