/*
 * Pins the exact error texts of HexDecode, its acceptance of both letter cases, Base64 round trips
 * with their padding and refusals, and the byte positions and sequence lengths that Utf8Error
 * reports.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/utf8.h"

namespace crypto {
namespace {

TEST(HexDecodeTest, ErrorsNameTheFirstBadByteAndItsCharacter) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "00g1z1" has bad bytes at 2 and 4, but only the first is named because decoding stops there.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0z", "Invalid character 'z' at position 1"},
      {"zz00", "Invalid character 'z' at position 0"},
      {"00g1z1", "Invalid character 'g' at position 2"},
      // Positions count bytes; the named character is the whole UTF-8 sequence.
      {"00\xc3\xa9"
       "z0",
       "Invalid character '\xc3\xa9' at position 2"},
      {"0\xe4\xb8\xad", "Invalid character '\xe4\xb8\xad' at position 1"},
      {"0 ", "Invalid character ' ' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(HexDecodeTest, AcceptsBothCasesAndRoundTrips) {
  // Mixed-case input decodes, but HexEncode answers in lower case, so the round trip restores the
  // bytes rather than the original text.
  auto r = HexDecode("00ff7Fa0Bc");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0, 0xbc}));
  EXPECT_EQ(HexEncode(*r), "00ff7fa0bc");
  EXPECT_EQ(HexDecode("")->size(), 0u);
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // The rows cover every tail length: none, one byte with "==" and two bytes with "=". "\xfb\xff"
  // reaches alphabet entries 62 and 63.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, coded] : cases) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), coded);
    EXPECT_EQ(Base64Decode(coded), bytes);
  }
  // Three refusals: a length that is not a multiple of four, a '=' inside the group, and '-',
  // which is not in the standard alphabet.
  EXPECT_FALSE(Base64Decode("Zg=").has_value());
  EXPECT_FALSE(Base64Decode("Z=g=").has_value());
  EXPECT_FALSE(Base64Decode("Zm9-").has_value());
}

TEST(Utf8ErrorTest, NamesTheBytePositionOfTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // NUL counts as valid UTF-8. The expected lengths show an overlong or surrogate lead reported as
  // 1 byte, while "\xe4\xb8z" reports the 2 bytes read before the break. A sequence cut off by the
  // end of the text gets its own message.
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe4\xb8z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe4\xb8", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Error(c.bytes), c.error);
}

}  // namespace
}  // namespace crypto
