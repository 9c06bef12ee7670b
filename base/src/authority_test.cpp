/*
 * Table tests that pin how SplitAuthority and SplitHostAndPort cut text, including malformed text
 * that is split rather than refused. ExpectParts compares each optional piece against a
 * nullptr-means-absent expectation.
 */
#include "base/authority.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// nullptr: the piece is absent.
struct SplitCase {
  const char* in;
  const char* userinfo;
  const char* host;
  const char* after_host;
  const char* port;
};

void ExpectParts(const SplitCase& c, const AuthorityParts& got) {
  SCOPED_TRACE(c.in);
  // Presence is compared first. The value is compared only when both sides have one, so a missing
  // piece is reported once, not twice.
  EXPECT_EQ(got.userinfo.has_value(), c.userinfo != nullptr);
  if (got.userinfo && c.userinfo) EXPECT_EQ(*got.userinfo, c.userinfo);
  EXPECT_EQ(got.host, c.host);
  EXPECT_EQ(got.after_host, c.after_host);
  EXPECT_EQ(got.port.has_value(), c.port != nullptr);
  if (got.port && c.port) EXPECT_EQ(*got.port, c.port);
}

TEST(AuthorityTest, SplitsWhatIsWrittenWithoutJudgingIt) {
  // Traces: "a:b:c" splits at the first colon, so the port is "b:c". "[::1]x:80" leaves "x:80"
  // after the host and has no port, because after_host must start with ':'. "a[b:c]:80" does not
  // start with '[', so the first colon decides.
  const SplitCase cases[] = {
      {"", nullptr, "", "", nullptr},
      {"example.com", nullptr, "example.com", "", nullptr},
      {"example.com:8443", nullptr, "example.com", ":8443", "8443"},
      {"example.com:", nullptr, "example.com", ":", ""},
      {":443", nullptr, "", ":443", "443"},
      {"a:b:c", nullptr, "a", ":b:c", "b:c"},
      {"[::1]", nullptr, "[::1]", "", nullptr},
      {"[::1]:443", nullptr, "[::1]", ":443", "443"},
      {"[::1]:", nullptr, "[::1]", ":", ""},
      {"[::1]x:80", nullptr, "[::1]", "x:80", nullptr},
      {"[a]b]:80", nullptr, "[a]", "b]:80", nullptr},
      {"[::1", nullptr, "[::1", "", nullptr},
      {"a[b:c]:80", nullptr, "a[b", ":c]:80", "c]:80"},
      {"user@host:1", "user", "host", ":1", "1"},
      {"user:pass@[::1]:2", "user:pass", "[::1]", ":2", "2"},
      {"a@b@host", "a@b", "host", "", nullptr},
      {"@:7", "", "", ":7", "7"},
      {"host@", "host", "", "", nullptr},
  };
  // Every case goes through the full split, where "@:7" yields an empty userinfo and an empty
  // host.
  for (const SplitCase& c : cases) ExpectParts(c, SplitAuthority(c.in));
  // Without userinfo an "@" is part of the host.
  ExpectParts({"user@host:1", nullptr, "user@host", ":1", "1"}, SplitHostAndPort("user@host:1"));
  // Without userinfo, brackets are handled the same way.
  ExpectParts({"[::1]:443", nullptr, "[::1]", ":443", "443"}, SplitHostAndPort("[::1]:443"));
}

}  // namespace
}  // namespace base
