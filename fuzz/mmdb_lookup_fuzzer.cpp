// The MaxMind DB reader over mutated database images, as the GEOIP rules use it: opened from
// memory, then addresses of both families looked up.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "routerule/component/mmdb/mmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rr = tunnelcore::routerule;
  // An exactly sized copy so ASan sees any read past the end.
  const std::vector<std::uint8_t> image(data, data + size);
  auto reader = rr::mmdb::Reader::FromBytes(image);
  if (!reader) return 0;
  (void)(*reader)->DatabaseType();
  for (const char* address : {"0.0.0.0", "10.0.0.1", "1.1.1.1", "104.16.0.1", "192.168.1.1",
                              "255.255.255.255", "::", "::1", "2001:db8::1", "2606:4700::1",
                              "fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    (void)(*reader)->LookupCode(*rr::IP::Parse(address));
  }
  return 0;
}
