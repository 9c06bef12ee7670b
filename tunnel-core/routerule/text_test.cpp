#include "routerule/text.h"

#include <gtest/gtest.h>

namespace tunnelcore::routerule {
namespace {

TEST(TrimSpace, StripsTheUnicodeWhiteSpaceSetOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  a b \t\r", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // U+00A0, U+3000
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8",
       "x"},                               // U+200A, U+2028
      {"\xC2\x85x\xE1\x9A\x80", "x"},      // U+0085, U+1680
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // U+FEFF is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // nor is U+200B
      {"\xA0x\xA0", "\xA0x\xA0"},          // a lone continuation byte is not
      {"x \xC2", "x \xC2"},                // nor a cut sequence
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(SplitFields, TrimsPiecesAndDropsEmptyOnes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields("DOMAIN,,example.com,DIRECT"), (V{"DOMAIN", "example.com", "DIRECT"}));
  EXPECT_EQ(SplitFields(" A , b ,\xC2\xA0,c "), (V{"A", "b", "c"}));
  EXPECT_EQ(SplitFields(",,,"), V{});
  EXPECT_EQ(SplitFields("MATCH"), V{"MATCH"});
}

TEST(ToLower, MapsUnicodeAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("Example.COM"), "example.com");
  EXPECT_EQ(ToLower("\xC3\x84PFEL.DE"), "\xC3\xA4pfel.de");                    // Ä
  EXPECT_EQ(ToLower("\xD0\x9C\xD0\x98\xD0\xA0"), "\xD0\xBC\xD0\xB8\xD1\x80");  // МИР
  EXPECT_EQ(ToLower("a\xFFZ"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace tunnelcore::routerule
