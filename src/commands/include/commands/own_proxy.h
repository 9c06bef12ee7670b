#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/core_functions.h"

namespace desktop {

// The host start_proxy points the system proxy at; the port is the local proxy listener's.
inline constexpr std::string_view kLocalProxyHost = "127.0.0.1";

// The listener's port: where the core listens, or before its first start the port it will take.
std::uint16_t OwnListenerPort(const CoreFunctions& core);

// Whether the system proxy is on and points at "127.0.0.1:<port>", the setting start_proxy
// makes. Any other setting is the user's and is left alone at start-up, stop and exit.
// Error: the manager's text ("获取系统代理配置失败: …").
std::expected<bool, std::string> SystemProxyIsOurs(std::uint16_t port);

}  // namespace desktop
