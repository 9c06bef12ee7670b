/*
 * Parses start_proxy's argument into a ProxyConfig, from either an object keyed by field name or
 * an array of eight values. Both forms walk kFields by index and pass each non-null value to
 * ReadField. ReadField picks the reader by that index and appends the field name to any error. The
 * first failing field ends the read.
 */
#include "proxy_config_json.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "commands/json_read.h"

namespace desktop {
namespace {

constexpr std::string_view kExpected = "struct ProxyConfig";
// The order here must match ReadField's switch and ProxyConfig's fields, because the array form
// reads values by position.
constexpr std::array<std::string_view, 8> kFields = {"server",   "cache", "token", "globalmode",
                                                     "tunmodel", "dev",   "rule",  "api_domain"};

// Reads field `index` from `value` (not null) into `config`.
std::expected<void, std::string> ReadField(std::size_t index, const nlohmann::json& value,
                                           ProxyConfig& config) {
  auto text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto got = json_read::Text(value);
    if (!got) return std::unexpected(got.error());
    out = std::move(*got);
    return {};
  };
  auto flag = [&](std::optional<bool>& out) -> std::expected<void, std::string> {
    auto got = json_read::Bool(value);
    if (!got) return std::unexpected(got.error());
    out = *got;
    return {};
  };
  std::expected<void, std::string> result;
  switch (index) {
    case 0:
      result = text(config.server);
      break;
    case 1: {
      // Only non-negative integers up to 4294967295 pass, so the narrowing cast below loses
      // nothing.
      auto got = json_read::Unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (got) {
        config.cache = static_cast<std::uint32_t>(*got);
      } else {
        result = std::unexpected(got.error());
      }
      break;
    }
    case 2:
      result = text(config.token);
      break;
    case 3:
      result = flag(config.globalmode);
      break;
    case 4:
      result = flag(config.tunmodel);
      break;
    case 5:
      result = flag(config.dev);
      break;
    case 6:
      result = text(config.rule);
      break;
    default:
      result = text(config.api_domain);
      break;
  }
  if (!result) {
    // For example, {"dev": 1} gives "invalid type: integer `1`, expected a boolean at field
    // `dev`".
    return std::unexpected(fmt::format("{} at field `{}`", result.error(), kFields[index]));
  }
  return {};
}

}  // namespace

std::expected<ProxyConfig, std::string> ReadProxyConfig(
    const nlohmann::json& value, const std::optional<std::string>& duplicate_key) {
  ProxyConfig config;
  if (value.is_object()) {
    // The caller detects the duplicate; when one is present the object is refused before any field
    // is read.
    if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_key));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      // A missing key and a null value both leave the field absent; keys that are not in kFields
      // are never looked at.
      if (it == value.end() || it->is_null()) continue;
      if (auto read = ReadField(i, *it, config); !read) return std::unexpected(read.error());
    }
    return config;
  }
  if (value.is_array()) {
    // The length is checked first, so an array of the wrong length reports no field errors.
    if (value.size() != kFields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with 8 elements", value.size(), kExpected));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (value[i].is_null()) continue;
      if (auto read = ReadField(i, value[i], config); !read) return std::unexpected(read.error());
    }
    return config;
  }
  // Strings, numbers, booleans and null all end here, for example with "invalid type: null,
  // expected struct ProxyConfig".
  return std::unexpected(json_read::InvalidType(value, kExpected));
}

}  // namespace desktop
