// The HTTP proxy's request head handling on arbitrary client bytes, read in pieces of every
// size: the request line, headers, body and what follows; then the CONNECT target's host and
// port. A request that parses never carries a header name or value that could inject headers
// when passed on.

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "fake_conn.h"
#include "sdk2/proxy/http_proxy.h"
#include "sdk2/proxy/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t chunk = fuzz::ChunkOf(data, size);
  fuzz::FakeConn conn(std::span(data, size), chunk);
  auto request = tunnelcore::proxy::ReadHttpRequest(conn);
  if (!request) return 0;
  FUZZ_CHECK(!request->method.empty());
  for (const auto& [name, value] : request->headers) {
    FUZZ_CHECK(!tunnelcore::proxy::HasControlBreak(name));
    FUZZ_CHECK(!tunnelcore::proxy::HasControlBreak(value));
    const std::string canonical = tunnelcore::proxy::CanonicalHeaderKey(name);
    FUZZ_CHECK(canonical.size() == name.size());
  }
  FUZZ_CHECK(request->rest.size() <= size);
  if (auto split = tunnelcore::proxy::SplitHostPortText(request->target)) {
    if (auto port = tunnelcore::proxy::ParsePort(split->second)) {
      FUZZ_CHECK(*port >= 1 && *port <= 65535);
    }
  }
  return 0;
}
