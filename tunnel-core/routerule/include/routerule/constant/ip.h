#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnelcore::routerule {

// An IP address in its 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d), so one
// comparison serves both families.
struct IP {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts dotted IPv4 (no leading zeros) and IPv6 text without a zone; nothing else.
  static std::optional<IP> Parse(std::string_view text);
  static IP FromV4(std::uint32_t host_order);

  bool IsV4() const;
  // The IPv4 address in host byte order; only meaningful when IsV4().
  std::uint32_t V4() const;
  // 0.0.0.0 or ::
  bool IsUnspecified() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  bool IsPrivate() const;
  // Dotted text for IPv4, RFC 5952 text otherwise.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// A network: an address masked to its prefix. IPv4 networks are held in the IPv4-mapped space
// with the prefix counted over all 128 bits, so they contain exactly the IPv4 addresses.
struct IPNet {
  IP ip;
  int prefix = 0;  // 0..128

  // CIDR text: an address, "/" and a prefix length in decimal (at most 32 for IPv4, 128 for
  // IPv6). The address is masked to the prefix.
  static std::optional<IPNet> ParseCIDR(std::string_view text);

  bool IsV4() const { return ip.IsV4() && prefix >= 96; }
  bool Contains(const IP& addr) const;
  // "10.0.0.0/8", "2001:db8::/32".
  std::string String() const;
};

}  // namespace tunnelcore::routerule
