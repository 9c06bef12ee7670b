/*
 * Tests Error wrapping and the Status helpers. Wrapping prefixes the text while the outer kind
 * stays generic, and kind checks look through the whole cause chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapPrefixesTheTextAndKeepsTheCause) {
  Error inner = DeadlineExceeded();
  Error outer = Error::Wrap("get stream failed: ", Error::Wrap("dial: ", inner));
  EXPECT_EQ(outer.Text(), "get stream failed: dial: i/o timeout");
  EXPECT_EQ(outer.OwnKind(), Error::Kind::kGeneric);
  // The timeout kind sits on the innermost error, two causes down.
  EXPECT_TRUE(outer.IsTimeout());
  EXPECT_FALSE(outer.IsEndOfData());
  ASSERT_NE(outer.Cause(), nullptr);
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "i/o timeout");
}

TEST(ErrorTest, HelpersCarryTextAndKind) {
  // Failf fills the {} placeholder and keeps non-ASCII text unchanged.
  Status failed = Failf("消息过大: {} bytes", 1048577);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "消息过大: 1048577 bytes");

  Status wrapped = WrapFail("read connect response failed: ", EndOfData());
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "read connect response failed: EOF");
  EXPECT_TRUE(wrapped.error().IsEndOfData());

  EXPECT_EQ(UnexpectedEnd().Text(), "unexpected EOF");
  // Fail takes an explicit kind, which Is reports.
  EXPECT_TRUE(Fail("x", Error::Kind::kReset).error().Is(Error::Kind::kReset));
  EXPECT_TRUE(Ok().has_value());
}

}  // namespace
}  // namespace base
