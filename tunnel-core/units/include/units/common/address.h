#pragma once

#include <string>

namespace tunnelcore::units {

// The host part of a node address: the text before ":port", or what stands between the
// brackets of an IPv6 literal ("[::1]:443" -> "::1").
std::string HostOf(const std::string& address);

// The address to dial: ":443" appended when the address names no port.
std::string WithDefaultPort(const std::string& address);

}  // namespace tunnelcore::units
