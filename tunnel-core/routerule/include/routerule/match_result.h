#pragma once

#include <string>

namespace tunnelcore::routerule {

// The answer for one target: the adapter to use ("DIRECT" for a direct connection, anything else
// through the tunnel) and a text saying which rule decided.
struct MatchResult {
  std::string adapter;
  std::string description;

  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

}  // namespace tunnelcore::routerule
