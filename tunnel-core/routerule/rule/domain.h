/*
 * Declares the host-name rule kinds: DOMAIN (whole host equal), DOMAIN-SUFFIX (the host or any
 * subdomain of it) and DOMAIN-KEYWORD (substring). Each keeps its payload and adapter text, and
 * Payload returns a copy of the payload while the lowercase accessors return it by reference.
 * Build them through the New* factories, because the constructors keep payloads exactly as given
 * and only the factories lowercase them.
 */
#pragma once

#include <string>
#include <string_view>

#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::rule {

// The host names rules: the payload is kept in lower case, the host compared byte for byte.

class Domain final : public Rule {
 public:
  Domain(std::string domain, std::string adapter);
  const std::string& Adapter() const override { return adapter_; }
  // Byte-for-byte comparison, so a host with any upper-case letter never matches.
  bool Match(const Metadata& metadata) const override { return metadata.Host == domain_; }
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
  // Same text as Payload, by reference and without a copy.
  const std::string& domain() const { return domain_; }

 private:
  std::string domain_;
  std::string adapter_;
};

class DomainSuffix final : public Rule {
 public:
  DomainSuffix(std::string suffix, std::string adapter);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  const std::string& suffix() const { return suffix_; }

 private:
  std::string suffix_;
  std::string adapter_;
};

class DomainKeyword final : public Rule {
 public:
  DomainKeyword(std::string keyword, std::string adapter);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override {
    // An empty keyword is found in every host.
    return metadata.Host.find(keyword_) != std::string::npos;
  }
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }
  const std::string& keyword() const { return keyword_; }

 private:
  std::string keyword_;
  std::string adapter_;
};

RulePtr NewDomain(std::string_view domain, std::string_view adapter);
RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter);
RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter);

}  // namespace tunnelcore::routerule::rule
