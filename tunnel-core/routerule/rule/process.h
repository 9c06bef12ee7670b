#pragma once

#include <string>
#include <string_view>

#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

// Matches the client program by its file name (PROCESS-NAME) or its whole path (PROCESS-PATH),
// ignoring case.
class Process final : public Rule {
 public:
  Process(std::string adapter, std::string process, bool name_only);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override {
    return name_only_ ? constant::RuleType::Process : constant::RuleType::ProcessPath;
  }

 private:
  std::string adapter_;
  std::string process_;
  std::string folded_;
  bool name_only_;
};

// The last element of a path: trailing "/" dropped, "." for an empty path, "/" for the root.
std::string_view BaseName(std::string_view path);

RulePtr NewProcess(std::string_view process, std::string_view adapter, bool name_only);

}  // namespace tunnelcore::routerule::rule
