/*
 * Implements the GEOIP rule. When the payload is LAN in any case, the destination address is only
 * tested for being private. Otherwise the address is looked up in a country database and the code
 * is compared case-insensitively with the payload.
 */
#include "geoip.h"

#include <memory>

#include "routerule/component/mmdb/mmdb.h"

namespace tunnelcore::routerule::rule {
namespace {

// Folds only ASCII a-z; any other byte must be equal as it stands.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

GEOIP::GEOIP(std::string country, std::string adapter, bool no_resolve,
             const mmdb::Reader* countries)
    : country_(std::move(country)),
      adapter_(std::move(adapter)),
      no_resolve_(no_resolve),
      lan_(EqualFoldAscii(country_, "LAN")),
      countries_(countries) {}

bool GEOIP::Match(const Metadata& metadata) const {
  if (!metadata.DstIP) return false;
  if (lan_) return metadata.DstIP->IsPrivate();
  const mmdb::Reader* reader = countries_ != nullptr ? countries_ : mmdb::Instance();
  // A database that could not be opened has been reported once; its rules then match nothing.
  if (reader == nullptr) return false;
  std::string code = reader->LookupCode(*metadata.DstIP);
  // An address the database has no code for never matches, whatever the payload.
  return !code.empty() && EqualFoldAscii(code, country_);
}

RulePtr NewGEOIP(std::string_view country, std::string_view adapter, bool no_resolve,
                 const mmdb::Reader* countries) {
  return std::make_unique<GEOIP>(std::string(country), std::string(adapter), no_resolve, countries);
}

}  // namespace tunnelcore::routerule::rule
