/*
 * Implements the IP-CIDR and SRC-IP-CIDR rule. It parses a CIDR payload into a network and tests
 * the source or destination address against it.
 */
#include "ipcidr.h"

#include <memory>

#include "errors.h"

namespace tunnelcore::routerule::rule {

IPCIDR::IPCIDR(IPNet ipnet, std::string adapter, bool is_source, bool no_resolve)
    : ipnet_(ipnet), adapter_(std::move(adapter)), is_source_(is_source), no_resolve_(no_resolve) {}

bool IPCIDR::Match(const Metadata& metadata) const {
  const std::optional<IP>& ip = is_source_ ? metadata.SrcIP : metadata.DstIP;
  // A request that lacks the chosen address never matches.
  return ip && ipnet_.Contains(*ip);
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string_view adapter,
                          IPCIDROption options) {
  auto net = IPNet::ParseCIDR(payload);
  // The parse's own reason is dropped, so every unreadable payload reports the same "payload
  // error".
  if (!net) return std::unexpected(PayloadError());
  return std::make_unique<IPCIDR>(*net, std::string(adapter), options.source_ip,
                                  options.no_resolve);
}

}  // namespace tunnelcore::routerule::rule
