/*
 * Maps a rule line's keyword, compared exactly and case-sensitively, to its kind's factory. The
 * factory gets the payload and adapter, and some kinds also get the no-resolve parameter.
 */
#include "parser.h"

#include <algorithm>

#include "domain.h"
#include "geoip.h"
#include "ipcidr.h"
#include "ipset.h"
#include "match.h"
#include "port.h"
#include "process.h"

namespace tunnelcore::routerule::rule {

bool HasNoResolve(std::span<const std::string_view> params) {
  // Exact comparison, so "NO-RESOLVE" is not recognized.
  return std::ranges::find(params, std::string_view("no-resolve")) != params.end();
}

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view adapter,
                          std::span<const std::string_view> params, const mmdb::Reader* countries) {
  using constant::PortType;
  if (type == "DOMAIN") return NewDomain(payload, adapter);
  if (type == "DOMAIN-SUFFIX") return NewDomainSuffix(payload, adapter);
  if (type == "DOMAIN-KEYWORD") return NewDomainKeyword(payload, adapter);
  if (type == "GEOIP") return NewGEOIP(payload, adapter, HasNoResolve(params), countries);
  // IP-CIDR6 builds the same rule as IP-CIDR. The payload's own family is kept, so an IPv4 network
  // is accepted here too.
  if (type == "IP-CIDR" || type == "IP-CIDR6") {
    IPCIDROption options;
    if (HasNoResolve(params)) options = WithIPCIDRNoResolve(options);
    return NewIPCIDR(payload, adapter, options);
  }
  if (type == "SRC-IP-CIDR") {
    // Source-address rules are always no-resolve, whatever the parameters say.
    return NewIPCIDR(payload, adapter, WithIPCIDRNoResolve(WithIPCIDRSourceIP({})));
  }
  if (type == "SRC-PORT") return NewPort(payload, adapter, PortType::Src);
  if (type == "DST-PORT") return NewPort(payload, adapter, PortType::Dst);
  if (type == "INBOUND-PORT") return NewPort(payload, adapter, PortType::In);
  // As the tests show, the flag picks matching on the process's base name (true) or on its full
  // path (false).
  if (type == "PROCESS-NAME") return NewProcess(payload, adapter, true);
  if (type == "PROCESS-PATH") return NewProcess(payload, adapter, false);
  if (type == "IPSET") return NewIPSet(payload, adapter, HasNoResolve(params));
  // A MATCH line has no payload field, so its second field is the adapter and any later fields are
  // ignored.
  if (type == "MATCH") return NewMatch(payload);
  // Any other keyword is rejected, lower-case spellings of known ones included; the provider then
  // fails the whole text.
  return Failf("unsupported rule type {}", type);
}

}  // namespace tunnelcore::routerule::rule
