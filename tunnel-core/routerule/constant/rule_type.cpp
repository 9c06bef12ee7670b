/*
 * Names each rule type for display by its position in a fixed table.
 */
#include "routerule/constant/rule_type.h"

#include <array>

namespace tunnelcore::routerule::constant {

std::string_view String(RuleType type) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Domain",  "DomainSuffix", "DomainKeyword", "GeoIP",       "IPCIDR", "SrcIPCIDR", "SrcPort",
      "DstPort", "InboundPort",  "Process",       "ProcessPath", "IPSet",  "Match"};
  auto i = static_cast<int>(type);
  // Any value outside the thirteen entries, negative ones included, reads "Unknown".
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "Unknown";
  return kNames[static_cast<std::size_t>(i)];
}

}  // namespace tunnelcore::routerule::constant
