/*
 * Checks the two address parsers against tables of input text and expected host and port, so that
 * each edge case of the fallback order stays pinned down.
 */
#include "utils/proxy_address.h"

#include <gtest/gtest.h>

#include <string>

namespace sysproxy {
namespace {

struct AddressCase {
  std::string input;
  std::string host;
  int port;
};

// Mixed-case hosts come back lower-cased and "user:pw@" is dropped, because those inputs parse as
// URLs; the ones below fail as URLs and are split at the last ":" or kept whole with port 80.
TEST(ParseProxyAddress, ReadsHostAndPort) {
  const AddressCase cases[] = {
      {"myproxy", "myproxy", 80},
      {"myproxy:8080", "myproxy", 8080},
      {"127.0.0.1:1081", "127.0.0.1", 1081},
      {"[::1]:8080", "[::1]", 8080},
      {"[::1]", "[::1]", 80},
      {"MyProxy:3128", "myproxy", 3128},
      {"user:pw@host:81", "host", 81},
      // Not a URL (port out of range, sign, blank): the last ":" decides.
      {"myproxy:65536", "myproxy:65536", 80},
      {"my proxy:+8080", "my proxy", 8080},
      {":8080", "", 8080},
      {"a b", "a b", 80},
      {"host:-1", "host:-1", 80},
  };
  for (const AddressCase& c : cases) {
    ProxyAddress got = parse_proxy_address(c.input);
    EXPECT_EQ(got.host, c.host) << c.input;
    EXPECT_EQ(got.port, c.port) << c.input;
  }
}

// Only "" gives port 0; an entry with an empty address after "=", as in "x=", reads as host ""
// with the default port 80. Blank entries and entries without "=" are skipped when looking for
// "http".
TEST(ParseProxyServer, PicksThePlainHttpEntryElseTheFirst) {
  const AddressCase cases[] = {
      {"", "", 0},
      {"myproxy", "myproxy", 80},
      {"[::1]:8080", "[::1]", 8080},
      {"http=10.0.0.1:3128;https=10.0.0.1:3129", "10.0.0.1", 3128},
      {" ;HTTP=myproxy:8080;ftp=x:21", "myproxy", 8080},
      {"  hTTp=myproxy:8080  ;ftp=x:21", "myproxy", 8080},
      {"https=10.0.0.1:3129;socks=10.0.0.2:1080", "10.0.0.1", 3129},
      {"ftp;http=h:1", "h", 1},
      {"x=", "", 80},
      {"http=", "", 80},
  };
  for (const AddressCase& c : cases) {
    ProxyAddress got = ParseProxyServer(c.input);
    EXPECT_EQ(got.host, c.host) << c.input;
    EXPECT_EQ(got.port, c.port) << c.input;
  }
}

}  // namespace
}  // namespace sysproxy
