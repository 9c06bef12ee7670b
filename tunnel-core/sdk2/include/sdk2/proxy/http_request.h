#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pkg/conn.h"

namespace tunnelcore::proxy {

// One HTTP/1.1 request as the proxy read it from a client.
struct HttpRequest {
  std::string method;
  std::string target;                                        // the request-target as received
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order
  std::string body;                                          // transfer coding removed
  std::vector<std::byte> rest;  // bytes read past the request, the client's next data
};

// Reads one request through a 4096-byte read buffer. Fails on anything that does not parse, and
// on header names or values holding CR, LF or NUL, which would inject headers when passed on.
Result<HttpRequest> ReadHttpRequest(Reader& reader);

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// True when the text holds CR, LF or NUL.
bool HasControlBreak(std::string_view text);

}  // namespace tunnelcore::proxy
