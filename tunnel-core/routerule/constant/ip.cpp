/*
 * Holds every address as 16 bytes, with IPv4 kept in the IPv4-mapped form ::ffff:a.b.c.d, so IsV4
 * only has to check the first twelve bytes. Parse and FromV4 build that form, V4 and String read
 * it back, and IPNet pairs a masked address with a prefix counted over all 128 bits, so an IPv4 /8
 * is stored as 104.
 */
#include "routerule/constant/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace tunnelcore::routerule {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  // Host names are the common case: leave at the first byte no address text has.
  if (text.empty() || text.size() > 45) return std::nullopt;
  bool colon = false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return std::nullopt;
    colon = colon || c == ':';
  }
  char z[48];
  text.copy(z, text.size());
  z[text.size()] = '\0';
  IP ip;
  in_addr v4{};
  if (!colon) {
    if (inet_pton(AF_INET, z, &v4) != 1) return std::nullopt;
    return FromV4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z, &v6) == 1) {
    for (int i = 0; i < 16; ++i) ip.bytes[i] = v6.s6_addr[i];
    return ip;
  }
  return std::nullopt;
}

IP IP::FromV4(std::uint32_t host_order) {
  IP ip;
  for (std::size_t i = 0; i < kV4Prefix.size(); ++i) ip.bytes[i] = kV4Prefix[i];
  ip.bytes[12] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[13] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[14] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[15] = static_cast<std::uint8_t>(host_order);
  return ip;
}

bool IP::IsV4() const {
  for (std::size_t i = 0; i < kV4Prefix.size(); ++i) {
    if (bytes[i] != kV4Prefix[i]) return false;
  }
  return true;
}

std::uint32_t IP::V4() const {
  return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
         (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
}

bool IP::IsUnspecified() const {
  if (IsV4()) return V4() == 0;
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool IP::IsPrivate() const {
  if (IsV4()) {
    std::uint32_t v = V4();
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string IP::String() const {
  if (IsV4()) {
    return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  std::array<unsigned, 8> words{};
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero words is written "::"; the first such run on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Only a strictly longer run replaces best, so 2001:db8:0:0:1:0:0:1, with runs of two at words
    // 2 and 5, prints as 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator goes at the start or right after "::", so one word after the run prints as
    // "::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  std::string_view len_text = text.substr(slash + 1);
  if (!ip || len_text.empty() || len_text.size() > 3) return std::nullopt;
  int len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  if (len > (v4_text ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.prefix = v4_text ? len + 96 : len;
  net.ip = *ip;
  for (int bit = net.prefix; bit < 128; ++bit) {
    net.ip.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return net;
}

bool IPNet::Contains(const IP& addr) const {
  // An IPv6 network outside the IPv4-mapped space never contains an IPv4 address, however short
  // its prefix.
  if (addr.IsV4() != ip.IsV4()) return false;
  int full = prefix / 8;
  for (int i = 0; i < full; ++i) {
    if (addr.bytes[i] != ip.bytes[i]) return false;
  }
  int rest = prefix % 8;
  if (rest == 0) return true;
  // For rest 4, 0xff00 >> 4 is 0x0ff0, which the cast cuts to 0xf0.
  auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (addr.bytes[full] & mask) == ip.bytes[full];
}

std::string IPNet::String() const {
  if (IsV4()) return fmt::format("{}/{}", ip.String(), prefix - 96);
  // A prefix shorter than 96 over an IPv4-mapped address is an IPv6 network.
  return fmt::format("{}{}/{}", ip.IsV4() ? "::ffff:" : "", ip.String(), prefix);
}

}  // namespace tunnelcore::routerule
