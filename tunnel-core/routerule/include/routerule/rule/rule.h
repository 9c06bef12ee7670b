#pragma once

#include <memory>
#include <string>

#include "routerule/constant/metadata.h"
#include "routerule/constant/rule_type.h"

namespace tunnelcore::routerule::rule {

using constant::Metadata;

// One line of the rule text. Rules never change once made, so one rule may be matched from many
// connections at once.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual const std::string& Adapter() const = 0;
  virtual bool Match(const Metadata& metadata) const = 0;
  virtual std::string Payload() const = 0;
  virtual constant::RuleType RuleType() const = 0;
  // Nothing asks these; no rule needs a process lookup or an address of its own.
  virtual bool ShouldFindProcess() const { return false; }
  virtual bool ShouldResolveIP() const { return false; }
};

using RulePtr = std::unique_ptr<Rule>;

}  // namespace tunnelcore::routerule::rule
