/*
 * Splits node addresses written as host, host:port, [v6] or [v6]:port. HostOf returns the host
 * without brackets, and WithDefaultPort appends :443 only when no port is given.
 */
#include "units/common/address.h"

namespace tunnelcore::units {

std::string HostOf(const std::string& address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  return address.substr(0, address.find(':'));
}

std::string WithDefaultPort(const std::string& address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string::npos && close + 1 == address.size()) return address + ":443";
    return address;
  }
  if (address.find(':') == std::string::npos) return address + ":443";
  return address;
}

}  // namespace tunnelcore::units
