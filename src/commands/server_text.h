#pragma once

#include <string>
#include <string_view>

namespace desktop {

// Gives every comma-separated URL whose authority names no port the default ":443", right after
// the authority (before any path or query); an empty port after ":" is filled, IPv6 hosts in
// brackets are understood. Entries with a port, and entries without "://", stay as they are.
std::string ensure_port_for_url(std::string_view text);

// The server text `start_proxy` hands to the core: a JSON array of texts gives its first element,
// anything else is the whole text; either way with the default ports added. Logs each decision.
std::string ServerTextFromConfig(std::string_view server);

}  // namespace desktop
