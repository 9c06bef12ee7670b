// The rule text parser on arbitrary texts: every line split into fields and parsed into a rule,
// the whole text loaded as a rule set, and a few targets matched against it. Names are resolved
// by a resolver of our own (one fixed address), so nothing leaves the process. The indexed match
// must agree with the rule-by-rule one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "routerule/component/mmdb/mmdb.h"
#include "routerule/provider.h"
#include "routerule/resolver.h"
#include "routerule/text.h"

namespace {

namespace rr = tunnelcore::routerule;

class FixedResolver final : public rr::Resolver {
 public:
  tunnelcore::Result<std::vector<rr::IP>> LookupIP(const std::string&,
                                                   tunnelcore::Clock::time_point) override {
    return std::vector<rr::IP>{*rr::IP::Parse("10.1.2.3"), *rr::IP::Parse("2001:db8::7")};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const auto fields = rr::SplitFields(line);
    for (std::string_view f : fields) FUZZ_CHECK(base::TrimUnicodeSpace(f) == f && !f.empty());
    (void)rr::ToLower(line);
  }

  rr::ProviderOptions options;
  options.resolver = std::make_shared<FixedResolver>();
  static const std::shared_ptr<const rr::mmdb::Reader> countries = [] {
    auto reader = rr::mmdb::Reader::FromBytes(rr::mmdb::EmbeddedImage());
    return reader ? std::shared_ptr<const rr::mmdb::Reader>(std::move(*reader)) : nullptr;
  }();
  options.countries = countries;
  auto provider = rr::NewRuleProvider(text, options);
  if (!provider) return 0;
  for (std::string_view target : {"example.com", "www.example.com:443", "10.1.2.3", "127.0.0.1:80",
                                  "[2001:db8::1]:443", "localhost", "a.b.c.d.e.f.g"}) {
    FUZZ_CHECK((*provider)->MatchNetworkRequest(target) == (*provider)->MatchLinear(target));
  }
  return 0;
}
