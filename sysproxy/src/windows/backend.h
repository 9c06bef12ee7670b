#pragma once

#include <expected>
#include <string>

#include "sysproxy/error.h"
#include "win32.h"

namespace sysproxy {

// Turns the proxy on for every protocol: flags DIRECT|PROXY, the server text (host:port) and the
// bypass list, in one option list.
std::expected<void, Error> set_global_proxy(const std::string& server, const std::string& bypass);

// Turns the proxy off: the flags DIRECT alone. Server and bypass stay as last written, disabled.
std::expected<void, Error> unset_proxy();

// Hands the option list to WinINet, then announces the change and refreshes. A call that fails
// with a last error other than 0 ends here; the remaining calls are not made.
std::expected<void, Error> apply(INTERNET_PER_CONN_OPTION_LISTW& list);

}  // namespace sysproxy
