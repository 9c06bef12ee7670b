#pragma once

#include <string>
#include <string_view>

#include "routerule/rule/rule.h"

namespace tunnelcore::routerule::mmdb {
class Reader;
}

namespace tunnelcore::routerule::rule {

// Matches the destination address's country code in the country database, or, for the payload
// "LAN" in any case, a private destination address.
class GEOIP final : public Rule {
 public:
  // `countries` is the database to ask; none means the process's embedded database, opened at the
  // first test that needs it.
  GEOIP(std::string country, std::string adapter, bool no_resolve,
        const mmdb::Reader* countries = nullptr);
  const std::string& Adapter() const override { return adapter_; }
  bool Match(const Metadata& metadata) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOIP; }
  bool NoResolveIP() const { return no_resolve_; }

 private:
  std::string country_;
  std::string adapter_;
  bool no_resolve_;
  bool lan_;
  const mmdb::Reader* countries_;
};

RulePtr NewGEOIP(std::string_view country, std::string_view adapter, bool no_resolve,
                 const mmdb::Reader* countries = nullptr);

}  // namespace tunnelcore::routerule::rule
