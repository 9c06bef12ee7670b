/*
 * Builds the three host-name rules. Each factory lowercases its payload, while hosts are compared
 * as given. The suffix test here requires the match to begin at a label boundary.
 */
#include "domain.h"

#include <memory>

#include "routerule/text.h"

namespace tunnelcore::routerule::rule {

Domain::Domain(std::string domain, std::string adapter)
    : domain_(std::move(domain)), adapter_(std::move(adapter)) {}

DomainSuffix::DomainSuffix(std::string suffix, std::string adapter)
    : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}

bool DomainSuffix::Match(const Metadata& metadata) const {
  const std::string& host = metadata.Host;
  if (host == suffix_) return true;
  // A suffix matches the host itself or a host ending in "." plus the suffix. For "example.com"
  // (11 bytes) and "a.example.com" (13), the byte at 13-11-1=1 is "."; for "badexample.com" (14),
  // the byte at 2 is "d", so there is no match.
  return host.size() > suffix_.size() && host.ends_with(suffix_) &&
         host[host.size() - suffix_.size() - 1] == '.';
}

DomainKeyword::DomainKeyword(std::string keyword, std::string adapter)
    : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}

RulePtr NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_unique<Domain>(ToLower(domain), std::string(adapter));
}

RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_unique<DomainSuffix>(ToLower(suffix), std::string(adapter));
}

RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_unique<DomainKeyword>(ToLower(keyword), std::string(adapter));
}

}  // namespace tunnelcore::routerule::rule
