#pragma once

#include <optional>
#include <string_view>

namespace base {

// The pieces of a URL authority ("userinfo@host:port") or of a "host:port" text, as written:
// nothing decoded, checked or lower-cased. What a piece may hold, and what an empty or missing
// one means, is each caller's own rule.
struct AuthorityParts {
  // The text before the last "@"; none without an "@".
  std::optional<std::string_view> userinfo;
  // A host that starts with "[" runs through its first "]" (to the end without one), brackets
  // included; any other host runs to the first ":".
  std::string_view host;
  // All that follows the host: empty, ":" and the port, or, after a bracketed host, anything.
  std::string_view after_host;
  // The text after the ":" that directly follows the host, possibly empty; none without it.
  std::optional<std::string_view> port;
};

// The userinfo up to the last "@", then the host and port as SplitHostAndPort finds them.
AuthorityParts SplitAuthority(std::string_view authority);
// A text without userinfo: the host and the port.
AuthorityParts SplitHostAndPort(std::string_view text);

}  // namespace base
