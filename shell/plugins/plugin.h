#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace shell {

// A plugin command's answer: the JSON result, or the rejection text the page receives.
using PluginResult = std::expected<nlohmann::json, std::string>;

// Reads a required text argument; the error names it.
std::expected<std::string, std::string> TextArg(const nlohmann::json& args, const char* key);
// Reads an optional text argument (absent or null gives an empty text).
std::expected<std::string, std::string> OptionalTextArg(const nlohmann::json& args,
                                                        const char* key);

}  // namespace shell
