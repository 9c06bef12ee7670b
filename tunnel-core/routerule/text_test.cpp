/*
 * Checks field splitting and lower-casing against fixed inputs, including non-ASCII letters and a
 * byte that is not valid UTF-8.
 */
#include "routerule/text.h"

#include <gtest/gtest.h>

namespace tunnelcore::routerule {
namespace {

TEST(SplitFields, TrimsPiecesAndDropsEmptyOnes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields("DOMAIN,,example.com,DIRECT"), (V{"DOMAIN", "example.com", "DIRECT"}));
  // The third piece is only U+00A0, which trims to nothing and is dropped.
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
