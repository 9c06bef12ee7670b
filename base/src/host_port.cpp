/*
 * Splits "host:port" text into a host and a 16-bit port, refusing input that has no clear single
 * split. JoinHostPort brackets any host that contains a colon.
 */
#include "base/host_port.h"

#include <fmt/format.h>

namespace base {

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& hostport) {
  std::string host;
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return Failf("address {}: missing ']' in address", hostport);
    // The brackets are dropped from the returned host, so "[::1]:443" gives "::1".
    host = hostport.substr(1, close - 1);
    // Text directly after the ']' must be ':', so "[::1]443" is refused.
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return Failf("address {}: missing port in address", hostport);
    }
    port = hostport.substr(close + 2);
  } else {
    // The last colon separates the port, and any colon left in the host is refused. For example,
    // "::1:443" has to be written with brackets.
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return Failf("address {}: missing port in address", hostport);
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return Failf("address {}: too many colons in address", hostport);
    }
    if (host.find_first_of("[]") != std::string::npos) {
      return Failf("address {}: unexpected bracket in address", hostport);
    }
    port = hostport.substr(colon + 1);
  }
  // Limiting the port to five digits before stoul keeps the conversion in range. "65536" passes
  // the length test but fails the 65535 bound.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Failf("address {}: invalid port", hostport);
  }
  return std::pair{host, static_cast<std::uint16_t>(std::stoul(port))};
}

std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  // Any colon triggers brackets, so "::1" gives "[::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace base
