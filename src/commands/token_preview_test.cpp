/*
 * Checks the byte limit and character-boundary cut of TokenPreview, and checks that MakeCString
 * refuses an embedded zero byte, naming its byte position.
 */
#include "token_preview.h"

#include <gtest/gtest.h>

#include <string>

#include "c_string.h"

namespace desktop {
namespace {

TEST(TokenPreview, AtMostTenBytesNeverSplittingACharacter) {
  struct Case {
    std::string token, preview;
  };
  // "令牌令牌" is 12 bytes. Byte 10 lies inside the fourth character, so the cut falls back to 9 and
  // three characters remain.
  const Case cases[] = {
      {"", "空"},
      {"abcd", "abcd..."},
      {"0123456789", "0123456789..."},
      {"0123456789abc", "0123456789..."},
      // "令" is three bytes (8 to 10): byte 10 is inside it, so it is left out.
      {"01234567令牌", "01234567..."},
      {"0123456令牌", "0123456令..."},
      {"令牌令牌", "令牌令..."},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenPreview(c.token), c.preview) << c.token;
}

// A zero byte at index 2 or 0 is reported with that index. The empty string contains no zero byte
// and is accepted.
TEST(CString, AZeroByteIsRefusedWithItsPosition) {
  EXPECT_EQ(MakeCString("abc").value(), "abc");
  EXPECT_EQ(MakeCString("").value(), "");
  EXPECT_EQ(MakeCString(std::string("ab\0c", 4)).error(),
            "nul byte found in provided data at position: 2");
  EXPECT_EQ(MakeCString(std::string("\0", 1)).error(),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(CStringFailure("x"), "CString 创建失败: x");
}

}  // namespace
}  // namespace desktop
