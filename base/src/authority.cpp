/*
 * Cuts an authority into optional userinfo, the host, the text after the host and an optional
 * port. No piece is validated, and every piece is a view into the input.
 */
#include "base/authority.h"

namespace base {

AuthorityParts SplitHostAndPort(std::string_view text) {
  AuthorityParts parts;
  std::size_t host_end = text.find(':');
  // A bracketed host runs through the first ']'. With no ']' the host runs to the end, so "[::1"
  // is all host and has no port.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    host_end = close == std::string_view::npos ? text.size() : close + 1;
  }
  if (host_end == std::string_view::npos) host_end = text.size();
  parts.host = text.substr(0, host_end);
  parts.after_host = text.substr(host_end);
  if (parts.after_host.starts_with(':')) parts.port = parts.after_host.substr(1);
  return parts;
}

AuthorityParts SplitAuthority(std::string_view authority) {
  // The last '@' ends the userinfo, so "a@b@host" gives the userinfo "a@b".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return SplitHostAndPort(authority);
  AuthorityParts parts = SplitHostAndPort(authority.substr(at + 1));
  parts.userinfo = authority.substr(0, at);
  return parts;
}

}  // namespace base
