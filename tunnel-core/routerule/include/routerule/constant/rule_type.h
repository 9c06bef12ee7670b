#pragma once

#include <string_view>

namespace tunnelcore::routerule::constant {

enum class RuleType : int {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  GEOIP = 3,
  IPCIDR = 4,
  SrcIPCIDR = 5,
  SrcPort = 6,
  DstPort = 7,
  InboundPort = 8,
  Process = 9,
  ProcessPath = 10,
  IPSet = 11,
  MATCH = 12,
};

// "Domain", "DomainSuffix", ..., "Match"; "Unknown" for any other value.
std::string_view String(RuleType type);

enum class PortType : int { Src = 0, Dst = 1, In = 2 };

}  // namespace tunnelcore::routerule::constant
