#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sysproxy {

struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// Host and port of a proxy address such as "myproxy", "10.0.0.1:3128" or "[::1]:8080" (brackets
// kept). Read as the URL "http://" + text first; else split at the last ":" when what follows is
// an unsigned 16-bit decimal number (optional leading "+"); else the whole text with port 80.
// Never fails.
ProxyAddress parse_proxy_address(std::string_view text);

// The "ProxyServer" value: a single server, or a per-protocol list "http=...;https=...", of which
// the first entry naming plain HTTP is taken (else the first entry). "" reads as "" and port 0.
ProxyAddress ParseProxyServer(std::string_view value);

}  // namespace sysproxy
