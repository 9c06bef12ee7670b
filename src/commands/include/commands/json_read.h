#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace desktop {

// Typed reads of single JSON values with the descriptions of what was wrong.
namespace json_read {

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "sequence", "map",
// "null".
std::string Describe(const nlohmann::json& value);
std::string InvalidType(const nlohmann::json& value, std::string_view expected);

std::expected<std::string, std::string> Text(const nlohmann::json& value);
std::expected<bool, std::string> Bool(const nlohmann::json& value);
// A JSON integer without fraction, exponent or sign, at most `max`; `name` is "u16", "u32" ...
std::expected<std::uint64_t, std::string> Unsigned(const nlohmann::json& value, std::uint64_t max,
                                                   std::string_view name);

}  // namespace json_read

}  // namespace desktop
