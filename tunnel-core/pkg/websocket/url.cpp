/*
 * Parses a URL with uriparser into the parts a dialer needs: the lowercased scheme, the userinfo
 * as written, the host without IPv6 brackets, an optional port, and the path with its query. The
 * path is cut from the original text after the authority rather than rebuilt from uriparser's
 * segments, so it keeps its exact spelling.
 */
#include "pkg/websocket/url.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "pkg/tcp.h"

namespace tunnelcore::websocket {
namespace {

std::string Range(const UriTextRangeA& r) {
  // uriparser leaves the pointers null for a missing part, which reads as an empty string.
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

}  // namespace

std::string Url::HostPort() const {
  if (port) return JoinHostPort(host, *port);
  // Without a port, an IPv6 host still needs its brackets: "::1" becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Result<Url> ParseUrl(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) {
    return Failf("parse {:?}: invalid URL", text);
  }
  // Frees uriparser's allocations on every return once parsing has succeeded.
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } free_uri{&uri};

  Url url;
  url.scheme = base::AsciiLower(Range(uri.scheme));
  if (url.scheme.empty()) return Failf("parse {:?}: missing scheme", text);
  url.userinfo = Range(uri.userInfo);
  url.host = Range(uri.hostText);
  const std::string port = Range(uri.portText);
  if (!port.empty()) {
    // The length check runs first so stoul never sees an oversized number; "99999" passes that
    // check and then fails the 65535 bound.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
      return Failf("parse {:?}: invalid port {:?}", text, port);
    }
    url.port = static_cast<std::uint16_t>(std::stoul(port));
  }
  // The path and query are whatever follows the authority, up to a fragment.
  const char* rest =
      uri.portText.afterLast != nullptr ? uri.portText.afterLast : uri.hostText.afterLast;
  // An empty host may point at a static empty text rather than into ours.
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  if (rest != nullptr && rest >= begin && rest <= end) {
    if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) {
      // hostText of an IPv6 or future literal stops before the closing bracket, which has to be
      // skipped.
      if (*rest == ']') ++rest;
    }
    std::string tail(rest, end);
    tail = tail.substr(0, tail.find('#'));
    if (!tail.empty() && tail[0] == ':') tail.erase(0, 1);  // "host:" with an empty port
    if (tail.empty() || tail[0] != '/') tail.insert(tail.begin(), '/');
    url.path_and_query = std::move(tail);
  } else {
    url.path_and_query.assign(1, '/');
  }
  return url;
}

}  // namespace tunnelcore::websocket
