/*
 * Declares the IPSET rule. It keeps its set name, adapter and no-resolve flag, but Match returns
 * false for every request, so such a line loads yet never decides a match.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

// A kernel address set by name. No set is consulted here, so the rule never matches.
class IPSet final : public Rule {
 public:
  IPSet(std::string name, std::string adapter, bool no_resolve)
      : name_(std::move(name)), adapter_(std::move(adapter)), no_resolve_(no_resolve) {}
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata&) const override { return false; }
  std::string Payload() const override { return name_; }
  constant::RuleType RuleType() const override { return constant::RuleType::IPSet; }
  // Taken from the line's parameters; Match never reads it.
  bool NoResolveIP() const { return no_resolve_; }

 private:
  std::string name_;
  std::string adapter_;
  bool no_resolve_;
};

inline RulePtr NewIPSet(std::string_view name, std::string_view adapter, bool no_resolve) {
  return std::make_unique<IPSet>(std::string(name), std::string(adapter), no_resolve);
}

}  // namespace tunnelcore::routerule::rule
