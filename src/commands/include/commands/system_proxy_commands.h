#pragma once

#include <cstdint>
#include <string>

#include "commands/command_bodies.h"

namespace desktop {

// SystemProxyManager's four operations as commands; its texts are the rejections, unchanged,
// and it writes the log lines itself.
CommandResult set_system_proxy(const std::string& host, std::uint16_t port);
CommandResult unset_system_proxy();
CommandResult get_system_proxy_status();
// "host:port", or null when the system proxy is off.
CommandResult get_system_proxy_config();

}  // namespace desktop
