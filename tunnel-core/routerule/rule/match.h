#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

// The catch-all; its payload is empty. (Named MatchRule since a C++ class cannot have a member
// function of its own name.)
class MatchRule final : public Rule {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata&) const override { return true; }
  std::string Payload() const override { return ""; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }

 private:
  std::string adapter_;
};

inline RulePtr NewMatch(std::string_view adapter) {
  return std::make_unique<MatchRule>(std::string(adapter));
}

}  // namespace tunnelcore::routerule::rule
