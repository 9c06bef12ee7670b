#pragma once

#include "commands/command_bodies.h"

namespace desktop {

// Connects: initialises the core once per process, applies the rule mode, hands the server list
// and token to the core and, when a server of this attempt connected, points the system proxy
// at the core's listener. Connection commands are ordered by one connection lock and a
// generation: a start that a stop or a newer start overtook while it was inside the core leaves
// the status and the system proxy to the newer command and is rejected with
// "启动已取消: 连接已被停止或被新的连接取代".
CommandResult start_proxy(const ProxyConfig& config, const ProxyState& state);
// Stops the tunnel, clears the rule set and leaves the system proxy direct; always null.
CommandResult stop_proxy(const ProxyState& state);
// PROXY_STATUS as a boolean (Connected), its number and its text.
CommandResult check_proxy_status(const ProxyState& state);
CommandResult get_connect_status();
CommandResult get_proxy_status_info();

}  // namespace desktop
