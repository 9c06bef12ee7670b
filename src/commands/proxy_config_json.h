#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/proxy_config.h"

namespace desktop {

// Reads a ProxyConfig from an object (unknown keys ignored; `duplicate_key` is a key the object
// held twice, which is refused) or from an array of exactly eight values in field order. Null
// leaves a field absent. The error is the reader's description ("invalid type: ..., expected
// struct ProxyConfig", "invalid length 7, expected struct ProxyConfig with 8 elements", ...).
std::expected<ProxyConfig, std::string> ReadProxyConfig(
    const nlohmann::json& value, const std::optional<std::string>& duplicate_key);

}  // namespace desktop
