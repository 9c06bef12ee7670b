#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/error.h"
#include "pkg/signal.h"
#include "routerule/constant/ip.h"

namespace tunnelcore::routerule {

// Finds every address (IPv4 and IPv6) of a host name before a deadline. Matching asks it before
// each GEOIP rule; tests put their own in its place.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // At least one address, or an error ("lookup <host>: ...").
  virtual Result<std::vector<IP>> LookupIP(const std::string& host, Clock::time_point deadline) = 0;
};

// The system's resolver (getaddrinfo). A lookup that outlives its deadline is abandoned: the
// caller gets a timeout and the lookup finishes on its own thread.
std::shared_ptr<Resolver> SystemResolver();

}  // namespace tunnelcore::routerule
