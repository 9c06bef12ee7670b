#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Utf8Test, SequencesAndTheirCharacters) {
  struct Case {
    std::string_view in;
    std::size_t length;
    bool well_formed;
    bool truncated;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, true, false, U'A'},
      {"\xC3\xA9", 2, true, false, 0xE9},
      {"\xE2\x80\xA8", 3, true, false, 0x2028},
      {"\xF0\x9F\x98\x80", 4, true, false, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, true, false, 0x10FFFF},
      {"\xC0\xA0", 1, false, false, 0xFFFD},      // overlong lead
      {"\xE0\x80\xA0", 1, false, false, 0xFFFD},  // overlong second byte
      {"\xED\xA0\x80", 1, false, false, 0xFFFD},  // surrogate
      {"\xF4\x90\x80\x80", 1, false, false, 0xFFFD},
      {"\xE2\x80", 2, false, true, 0xFFFD},
      {"\xE2\x80x", 2, false, false, 0xFFFD},
      {"\xA0", 1, false, false, 0xFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const Utf8Sequence s = NextUtf8Sequence(c.in, 0);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.well_formed, c.well_formed);
    EXPECT_EQ(s.truncated, c.truncated);
    EXPECT_EQ(s.code_point, c.code_point);
  }
}

TEST(Utf8Test, TrimUnicodeSpaceStripsTheWhiteSpaceSetOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  a b \t\r", "a b"},
      {"\v\fa\n", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // U+00A0, U+3000
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8",
       "x"},                                       // U+200A, U+2028
      {"\xC2\x85x\xE1\x9A\x80", "x"},              // U+0085, U+1680
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},          // U+202F, U+205F
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},          // U+FEFF is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // nor is U+200B
      {"\xA0x\xA0", "\xA0x\xA0"},                  // a lone continuation byte is not
      {"x \xC2", "x \xC2"},                        // nor a cut sequence
      {"\xC0\xA0x\xC1\xA0", "\xC0\xA0x\xC1\xA0"},  // nor an overlong space
      {"\xE2\x80\xC2\xA0", "\xE2\x80"},            // a space after a broken sequence is
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
