#pragma once

#include <string>
#include <string_view>

namespace shell {

// Qt 6.4's scheme handler cannot send headers, so the policy travels in the document itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; font-src 'self' data:; "
    "connect-src 'self' https: http:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

// `html` with the policy's <meta http-equiv> as the first element of <head> (a <head> is made
// when the document has none, so the policy precedes every script).
std::string WithContentSecurityPolicy(std::string_view html);

}  // namespace shell
