#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/error.h"

namespace tunnelcore::units::netreach {

// A lookup that asks one given resolver over UDP only: no hosts file, no search domains, none
// of the system's resolvers.
struct DnsServer {
  std::string ip;
  std::uint16_t port = 53;
  // Per try; c-ares's own defaults (5 s, 4 tries, doubling) keep a dead resolver busy for tens
  // of seconds.
  std::chrono::milliseconds timeout{3000};
  int tries = 2;
};

// The host's addresses as texts; an IP literal is its own answer, without a query.
Result<std::vector<std::string>> LookupHost(const std::string& host, const DnsServer& server);

}  // namespace tunnelcore::units::netreach
