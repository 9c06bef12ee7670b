#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/command_bodies.h"
#include "commands/json_read.h"

namespace desktop {

// The page's argument object of one call, read strictly. Every failure is the text the call is
// rejected with: "invalid args `<key>` for command `<command>`: <description>".
class CommandArgs {
 public:
  // Arguments larger than this are refused before they are read.
  static constexpr std::size_t kMaxArgsBytes = 8 * 1024 * 1024;

  static std::expected<CommandArgs, std::string> Parse(std::string_view command,
                                                       std::string_view args_json);

  // Null and a missing key count as absent: an error for Required, the default for Optional.
  std::expected<std::string, std::string> RequiredText(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> OptionalText(std::string_view key) const;
  std::expected<bool, std::string> OptionalBool(std::string_view key, bool fallback) const;
  std::expected<std::uint16_t, std::string> RequiredU16(std::string_view key) const;
  std::expected<std::uint16_t, std::string> OptionalU16(std::string_view key,
                                                        std::uint16_t fallback) const;
  std::expected<std::uint64_t, std::string> OptionalU64(std::string_view key,
                                                        std::uint64_t fallback) const;
  std::expected<std::size_t, std::string> OptionalUsize(std::string_view key,
                                                        std::size_t fallback) const;
  std::expected<IpLiteral, std::string> RequiredIp(std::string_view key) const;
  std::expected<std::optional<std::map<std::string, std::string>>, std::string> OptionalTextMap(
      std::string_view key) const;
  std::expected<ProxyConfig, std::string> RequiredProxyConfig(std::string_view key) const;

 private:
  CommandArgs(std::string command, nlohmann::json value, std::map<std::string, std::string> dups)
      : command_(std::move(command)), value_(std::move(value)), duplicates_(std::move(dups)) {}

  const nlohmann::json* Find(std::string_view key) const;
  std::string Fail(std::string_view key, std::string_view description) const;
  std::string Missing(std::string_view key) const;

  std::string command_;
  nlohmann::json value_;
  // Object path ("" for the arguments, "/config" for a member) -> the first key seen twice in it.
  std::map<std::string, std::string> duplicates_;
};

}  // namespace desktop
