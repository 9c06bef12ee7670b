/*
 * Table test of SplitHostPort: it accepts an empty host and port 0, and refuses missing,
 * non-numeric or out-of-range ports and stray colons or brackets.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // Only the port is required; an empty host passes.
  const Case cases[] = {
      {"127.0.0.1:1081", "127.0.0.1", 1081},
      {"[::1]:443", "::1", 443},
      {"example.com:0", "example.com", 0},
      {":80", "", 80},
      {"host:65535", "host", 65535},
      {"host", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:8o", nullptr, 0},
      {"::1:443", nullptr, 0},
      {"[::1]443", nullptr, 0},
      {"[::1:443", nullptr, 0},
      {"a]b:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // Joining brackets only a host that contains a colon.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", 80), "a.b:80");
}

}  // namespace
}  // namespace base
