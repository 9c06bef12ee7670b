/*
 * Declares the port rule and its text parser; the adapter name, port and port type are fixed at
 * construction and read back through the Rule interface.
 */
#pragma once

#include <string>
#include <string_view>

#include "pkg/error.h"
#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

class Port final : public Rule {
 public:
  Port(std::string adapter, constant::Port port, constant::PortType type);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override;
  // Prints the stored number, so a rule parsed from "0080" reports "80".
  std::string Payload() const override { return std::to_string(port_); }
  constant::RuleType RuleType() const override;

 private:
  std::string adapter_;
  constant::Port port_;
  constant::PortType type_;
};

// The payload as a decimal number 0..65535, digits only; anything else is "payload error".
Result<RulePtr> NewPort(std::string_view payload, std::string_view adapter,
                        constant::PortType type);

}  // namespace tunnelcore::routerule::rule
