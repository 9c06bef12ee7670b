/*
 * Parses comma-separated range lines into inclusive 128-bit bounds and inserts each range into the
 * writer as the CIDR blocks that exactly cover it. IPv4 bounds are decimal integers in the low 32
 * bits, the IPv4 subtree.
 */
#include "tor_ranges.h"

#include <arpa/inet.h>

#include <string_view>

namespace mmdbgen {
namespace {

// IPv4 bounds are 1 to 10 digits up to 4294967295, so "4294967296" is refused. IPv6 bounds go
// through inet_pton and are read big-endian.
bool ParseBound(std::string_view text, bool ipv6, unsigned __int128* out) {
  if (!ipv6) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = v;
    return true;
  }
  std::string z(text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, z.c_str(), bytes) != 1) return false;
  unsigned __int128 v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  *out = v;
  return true;
}

}  // namespace

long ReadTorRanges(std::istream& in, bool ipv6, Writer& writer, std::string* error) {
  std::string line;
  long taken = 0;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string_view v = line;
    auto c1 = v.find(',');
    // c2 stays npos when either comma is missing, making the line malformed. Everything after the
    // second comma, commas included, is the code.
    auto c2 = c1 == std::string_view::npos ? c1 : v.find(',', c1 + 1);
    unsigned __int128 first = 0, last = 0;
    if (c2 == std::string_view::npos || !ParseBound(v.substr(0, c1), ipv6, &first) ||
        !ParseBound(v.substr(c1 + 1, c2 - c1 - 1), ipv6, &last) || first > last) {
      *error = "line " + std::to_string(number) + ": malformed range: " + line;
      return -1;
    }
    std::string_view code = v.substr(c2 + 1);
    if (code.empty() || code == "??") continue;
    // A range that starts inside ::/96 is dropped whole, even if it runs past it.
    if (ipv6 && (first >> 32) == 0) continue;
    for (const Network& net : RangeToNetworks(first, last)) writer.Insert(net, code);
    ++taken;
  }
  return taken;
}

}  // namespace mmdbgen
