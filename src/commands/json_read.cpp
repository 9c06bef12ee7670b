/*
 * Turns JSON values into typed results or error texts in one fixed style. Describe names a value's
 * kind and, for scalars, the value itself; InvalidType wraps that as "invalid type: …, expected
 * …"; Text, Bool and Unsigned check the kind and return either the value or that text. The
 * ProxyConfig reader adds the field name afterwards.
 */
#include "commands/json_read.h"

#include <fmt/format.h>

namespace desktop::json_read {

std::string Describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      // Strings keep their quotes, and the replace handler keeps the dump from throwing on invalid
      // UTF-8.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Null, and any kind not listed above, reads as "null".
    default:
      return "null";
  }
}

std::string InvalidType(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", Describe(value), expected);
}

std::expected<std::string, std::string> Text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(InvalidType(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> Bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(InvalidType(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> Unsigned(const nlohmann::json& value, std::uint64_t max,
                                                   std::string_view name) {
  // The reader keeps integers written with a sign as signed and anything with a fraction or an
  // exponent as floating point, so only unsigned integers pass here.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    // A negative integer is the right kind but out of range, so it gets "invalid value". For
    // example, -1 read as u32 gives "invalid value: integer `-1`, expected u32".
    return std::unexpected(fmt::format("invalid value: {}, expected {}", Describe(value), name));
  }
  if (!value.is_number_unsigned()) return std::unexpected(InvalidType(value, name));
  std::uint64_t number = value.get<std::uint64_t>();
  // For example, 4294967296 with the u32 maximum as `max` is refused with "invalid value".
  if (number > max) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", Describe(value), name));
  }
  return number;
}

}  // namespace desktop::json_read
