/*
 * Table-driven gtest checks for the URL parser. extract_domain is compared against expected hosts,
 * covering case folding, userinfo, slash-less and backslash forms, IPv4 number forms, compressed
 * IPv6, IDNA, percent-decoded and opaque hosts, plus inputs that must give no host. ParseUrl
 * followed by Serialize is compared against browser-style normalized strings, and EffectivePort
 * against scheme defaults.
 */
#include "cf_proxy/url.h"

#include <gtest/gtest.h>

namespace cf_proxy {
namespace {

TEST(ExtractDomainTest, HostsAsTheUrlStandardSerializesThem) {
  // Each pair is an input and its expected host; nullopt marks input that is no URL or has no
  // host, including IPv6 zone identifiers and file URLs.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://api.example.com/v1/users?x=1", "api.example.com"},
      {"https://API.Example.COM:8443/", "api.example.com"},
      {"  https://api.example.com/\t", "api.example.com"},
      {"https://user:pw@api.example.com/", "api.example.com"},
      {"https:api.example.com/x", "api.example.com"},
      {"https:\\\\api.example.com\\x", "api.example.com"},
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"https://bücher.example/", "xn--bcher-kva.example"},
      {"https://%61pi.example.com/", "api.example.com"},
      {"ftp://files.example.com/a", "files.example.com"},
      {"foo://opaque.Host/x", "opaque.Host"},
      // No host, or no URL at all.
      {"api.example.com/v1", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com:99999/", std::nullopt},
      {"https://example.com:12a/", std::nullopt},
      {"http://1.2.3.256/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[fe80::1%25eth0]/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"1https://example.com/", std::nullopt},
  };
  // The streamed input names the case that failed.
  for (const auto& [url, host] : cases) EXPECT_EQ(extract_domain(url), host) << url;
}

TEST(ParseUrlTest, SerializesLikeABrowser) {
  // The cases cover default ports dropped, dot segments resolved, each part's encode set (the
  // quote encoded only in the special query), raw UTF-8 encoded while existing escapes are kept,
  // and an empty query kept.
  const std::pair<const char*, const char*> cases[] = {
      {"https://API.example.com", "https://api.example.com/"},
      {"https://api.example.com:443/a", "https://api.example.com/a"},
      {"http://api.example.com:80/a", "http://api.example.com/a"},
      {"https://api.example.com:8443/a/./b/../c", "https://api.example.com:8443/a/c"},
      {"https://api.example.com/a b?q=a b&c='#frag ment",
       "https://api.example.com/a%20b?q=a%20b&c=%27#frag%20ment"},
      {"https://api.example.com/%7Euser/ä", "https://api.example.com/%7Euser/%C3%A4"},
      {"HTTPS://api.example.com/x?", "https://api.example.com/x?"},
      {"https://u:p@api.example.com/", "https://u:p@api.example.com/"},
  };
  for (const auto& [in, out] : cases) {
    auto url = ParseUrl(in);
    ASSERT_TRUE(url.has_value()) << in;
    EXPECT_EQ(url->Serialize(), out) << in;
  }
  // With no port, or the default one, written in the URL, the scheme default is reported.
  EXPECT_EQ(ParseUrl("https://a.example/")->EffectivePort(), 443);
  EXPECT_EQ(ParseUrl("http://a.example/")->EffectivePort(), 80);
  EXPECT_EQ(ParseUrl("https://a.example:8443/")->EffectivePort(), 8443);
}

}  // namespace
}  // namespace cf_proxy
