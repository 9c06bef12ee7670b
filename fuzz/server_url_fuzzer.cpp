// The server URL list and its query settings on arbitrary texts, as StartTunnel reads them:
// each comma-separated entry parsed as a URL, and a QUIC entry's query read into the tunnel's
// settings (sizes, windows, timeouts, congestion control, obfuscation...).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sdk2/tunnel/tunnel_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string entry(rest.substr(0, comma));
    if (auto url = tunnelcore::tunnel::ParseServerUrl(entry)) {
      FUZZ_CHECK(url->query.size() <= entry.size());
      (void)tunnelcore::tunnel::QuicConfigFromUrl(*url, "token");
    }
    (void)tunnelcore::tunnel::parseSize(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}
