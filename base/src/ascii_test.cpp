#include "base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// One table for the case and trim helpers: what changes, and what must not (bytes outside A-Z
// and a-z, which a locale-bound tolower could touch).
TEST(AsciiTest, CaseAndTrim) {
  struct Case {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
    std::string_view trimmed_blanks;  // TrimAscii(in)
    std::string_view trimmed_space;   // TrimAscii(in, kAsciiSpace)
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE", "Content-Type", "Content-Type"},
      {"@[`{", "@[`{", "@[`{", "@[`{", "@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9",
       "\xC3\x89t\xC3\xA9"},
      {"İI", "İi", "İI", "İI", "İI"},
      {" \tKeep-Alive \t", " \tkeep-alive \t", " \tKEEP-ALIVE \t", "Keep-Alive", "Keep-Alive"},
      {"\r\n x y\v\f", "\r\n x y\v\f", "\r\n X Y\v\f", "\r\n x y\v\f", "x y"},
      {" \t ", " \t ", " \t ", "", ""},
      {"\n", "\n", "\n", "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(AsciiLower(c.in), c.lower);
    EXPECT_EQ(AsciiUpper(c.in), c.upper);
    EXPECT_EQ(TrimAscii(c.in), c.trimmed_blanks);
    EXPECT_EQ(TrimAscii(c.in, kAsciiSpace), c.trimmed_space);
    EXPECT_TRUE(AsciiEqualFold(c.in, c.lower));
    EXPECT_TRUE(AsciiEqualFold(c.upper, c.in));
  }
  EXPECT_FALSE(AsciiEqualFold("ostrand", "ostran"));
  EXPECT_FALSE(AsciiEqualFold("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(AsciiEqualFold("@", "`"));
}

}  // namespace
}  // namespace base
