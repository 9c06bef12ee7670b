#pragma once

#include <cstdint>

namespace desktop {

// The local proxy listener's port, which start_proxy points the system proxy at.
inline constexpr std::uint16_t kListenerPort = 1081;

// A run that ended without the orderly exit (killed, crashed) leaves the system proxy on our
// listener, which no longer exists; the page's first requests would then fail. At start-up, a
// system proxy that is on and points at "127.0.0.1:<listener_port>" is cleared (and logged);
// any other setting is left for the page's stop_proxy. Returns whether it cleared one.
bool clear_leftover_proxy(std::uint16_t listener_port = kListenerPort);

}  // namespace desktop
