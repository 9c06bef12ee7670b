#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// Splits "host:port" or "[v6]:port"; the texts of its errors name the address given.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& hostport);
// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, std::uint16_t port);

}  // namespace base
