/*
 * Declares the network-membership rule and the options that build it. IPCIDROption is a plain pair
 * of flags, and the With* helpers take it by value and return the changed copy, so calls nest as
 * in WithIPCIDRNoResolve(WithIPCIDRSourceIP({})). The source flag chooses which address Match
 * reads and which RuleType is reported. The no_resolve flag is only stored and read back through
 * NoResolveIP.
 */
#pragma once

#include <string>
#include <string_view>

#include "pkg/error.h"
#include "routerule/constant/ip.h"
#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

// Matches the destination address (or, as SRC-IP-CIDR, the source address) inside a network.
class IPCIDR final : public Rule {
 public:
  IPCIDR(IPNet ipnet, std::string adapter, bool is_source, bool no_resolve);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override;
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return is_source_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  const IPNet& ipnet() const { return ipnet_; }
  bool IsSourceIP() const { return is_source_; }
  bool NoResolveIP() const { return no_resolve_; }

 private:
  IPNet ipnet_;
  std::string adapter_;
  bool is_source_;
  bool no_resolve_;
};

struct IPCIDROption {
  bool source_ip = false;
  bool no_resolve = false;
};
inline IPCIDROption WithIPCIDRSourceIP(IPCIDROption o) {
  o.source_ip = true;
  return o;
}
inline IPCIDROption WithIPCIDRNoResolve(IPCIDROption o) {
  o.no_resolve = true;
  return o;
}

// The payload in CIDR notation; anything else is "payload error".
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view adapter,
                          IPCIDROption options = {});

}  // namespace tunnelcore::routerule::rule
