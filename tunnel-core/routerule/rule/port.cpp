/*
 * Matches one port of a connection, picked by type: the source port, the destination port, or the
 * port of the original destination it came in on. NewPort builds the rule from text, and Match
 * reads the chosen port from the metadata and compares it.
 */
#include "port.h"

#include <memory>

#include "errors.h"

namespace tunnelcore::routerule::rule {

using constant::PortType;

Port::Port(std::string adapter, constant::Port port, PortType type)
    : adapter_(std::move(adapter)), port_(port), type_(type) {}

bool Port::Match(const Metadata& metadata) const {
  switch (type_) {
    case PortType::Src:
      return metadata.SrcPort == port_;
    case PortType::Dst:
      return metadata.DstPort == port_;
    case PortType::In: {
      // A connection with no original destination counts as port 0, so only a port-0 rule matches
      // it.
      constant::Port in = metadata.OriginDst ? metadata.OriginDst->port : 0;
      return in == port_;
    }
  }
  return false;
}

constant::RuleType Port::RuleType() const {
  switch (type_) {
    case PortType::Src:
      return constant::RuleType::SrcPort;
    case PortType::Dst:
      return constant::RuleType::DstPort;
    case PortType::In:
      return constant::RuleType::InboundPort;
  }
  return constant::RuleType::DstPort;
}

Result<RulePtr> NewPort(std::string_view payload, std::string_view adapter, PortType type) {
  if (payload.empty()) return std::unexpected(PayloadError());
  unsigned value = 0;
  for (char c : payload) {
    if (c < '0' || c > '9') return std::unexpected(PayloadError());
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The limit is tested after each digit, so value cannot overflow: "0080" gives 80, and "65536"
    // fails on its last digit.
    if (value > 65535) return std::unexpected(PayloadError());
  }
  return std::make_unique<Port>(std::string(adapter), static_cast<constant::Port>(value), type);
}

}  // namespace tunnelcore::routerule::rule
