/*
 * Checks RequestHeadScanner::Scan on SOCKS5 and HTTP request heads. Each head is scanned twice:
 * once whole by a fresh scanner, and once as a series of prefixes growing by one byte, all fed to
 * a single scanner. The second pass makes sure the state kept between calls, such as how far an
 * HTTP head has already been searched, does not change the verdict.
 */
#include "sdk2/proxy/request_head_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnelcore::proxy {
namespace {

// Copies each char as one byte, including embedded zeros, because the strings are built with
// explicit lengths.
std::vector<std::byte> ScanBytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

struct Case {
  const char* name;
  std::string head;
  bool greeted;
  bool complete;
};

// Each head fed whole, then growing byte by byte: the answer must not depend on how the bytes
// came.
TEST(RequestHeadScannerTest, TellsWhenTheRequestIsWhole) {
  // A SOCKS5 greeting offering two methods. The full greeting is 2 + 2 = 4 bytes, so `greeted`
  // turns true only once all four are present.
  const std::string greeting("\x05\x02\x00\x02", 4);
  const std::string ipv4("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  const std::string domain = std::string("\x05\x01\x00\x03\x0b", 5) + "example.com\x01\xbb";
  const std::string ipv6 = std::string("\x05\x01\x00\x04", 4) + std::string(16, '\1') + "\x01\xbb";
  // Malformed CONNECT requests are still expected to be complete: a name length of 0 or above 253,
  // an unknown address type, another command or another version. The scanner reports them as soon
  // as their four header bytes or the length byte arrive, so the handler can answer them at once.
  const std::vector<Case> cases = {
      {"version byte only", "\x05", false, false},
      {"greeting without methods", "\x05\x02", false, false},
      {"greeting", greeting, true, false},
      {"no methods", std::string("\x05\x00", 2), true, false},
      {"request header without address", greeting + ipv4.substr(0, 4), true, false},
      {"IPv4 short of its port", greeting + ipv4.substr(0, 9), true, false},
      {"IPv4", greeting + ipv4, true, true},
      {"domain short of its port", greeting + domain.substr(0, domain.size() - 1), true, false},
      {"domain", greeting + domain, true, true},
      {"IPv6", greeting + ipv6, true, true},
      {"domain of length 0", greeting + std::string("\x05\x01\x00\x03\x00", 5), true, true},
      {"domain of length 254", greeting + std::string("\x05\x01\x00\x03\xfe", 5), true, true},
      {"unknown address type", greeting + std::string("\x05\x01\x00\x02", 4), true, true},
      {"UDP ASSOCIATE", greeting + std::string("\x05\x03\x00\x01", 4), true, true},
      {"BIND", greeting + std::string("\x05\x02\x00\x01", 4), true, true},
      {"request version 4", greeting + std::string("\x04\x01\x00\x01", 4), true, true},
      {"part of an HTTP head", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n", false, false},
      {"HTTP head", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", false, true},
      {"HTTP head with bare LF", "GET http://a/ HTTP/1.1\nHost: a\n\n", false, true},
      {"HTTP head and body", "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", false, true},
  };
  for (const auto& c : cases) {
    const auto head = ScanBytes(c.head);
    RequestHeadScanner whole;
    const auto at_once = whole.Scan(head);
    EXPECT_EQ(at_once.greeted, c.greeted) << c.name;
    EXPECT_EQ(at_once.complete, c.complete) << c.name;
    RequestHeadScanner piecewise;
    RequestHeadScanner::Progress last;
    // All prefixes go to the same scanner, and only the answer for the full head is checked.
    for (std::size_t n = 1; n <= head.size(); ++n) last = piecewise.Scan(std::span(head).first(n));
    EXPECT_EQ(last.greeted, c.greeted) << c.name << " byte by byte";
    EXPECT_EQ(last.complete, c.complete) << c.name << " byte by byte";
  }
}

}  // namespace
}  // namespace tunnelcore::proxy
