#include "json_args.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Runs a table of texts through ParseArgs. Reusing a key in a nested object passes, and a key
// given twice in one object is refused by name. Non-objects, broken text and empty text each get
// their own message.
TEST(ParseArgs, ObjectsOnlyAndNoKeyTwice) {
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"{}", nullptr},
      {R"({"a":1,"b":{"a":2}})", nullptr},
      {R"({"a":1,"a":2})", "duplicate argument `a`"},
      {R"({"o":{"k":1,"k":1}})", "duplicate argument `k`"},
      {R"([1,2])", "arguments must be a JSON object"},
      {R"("x")", "arguments must be a JSON object"},
      {R"({"a":)", "arguments are not valid JSON"},
      {"", "arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    auto got = ParseArgs(c.text);
    if (c.error) {
      // ASSERT stops this case before error() is read from an accepted result.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace shell
