#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/error.h"

namespace tunnelcore::websocket {

// An absolute URL split as the dialers need it (RFC 3986, uriparser).
struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // "/" when the URL has no path

  // host[:port] as written in a Host header, brackets around an IPv6 literal.
  std::string HostPort() const;
};

Result<Url> ParseUrl(const std::string& text);

}  // namespace tunnelcore::websocket
