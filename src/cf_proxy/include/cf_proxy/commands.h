#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The relay as the command table calls it: the answer is the response's JSON text as a JSON
// string, or the rejection text.
namespace cf_proxy::commands {

std::expected<nlohmann::json, std::string> cf_proxy_request(
    const std::string& url, const std::string& cf_ip, const std::string& method,
    const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers);

}  // namespace cf_proxy::commands
