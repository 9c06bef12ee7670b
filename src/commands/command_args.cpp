/*
 * Parses a command's argument JSON once, under a size cap, into an object, while a parse callback
 * records duplicate keys for each object path. Typed accessors then read single members. Each
 * accessor treats a missing or null member as absent, converts it through json_read, and wraps any
 * failure in the invalid-args text naming the key and the command. RequiredProxyConfig passes the
 * first duplicate key recorded for its member, so the config reader sees it.
 */
#include "command_args.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "proxy_config_json.h"

namespace desktop {
namespace {

// Reads the text keeping, for every object, the first key it holds twice (the reader itself would
// quietly keep the last value).
struct DuplicateTracker {
  // One open object or array: its path, the keys seen in it so far, and the latest key, which
  // names the path of the next nested container.
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  std::map<std::string, std::string> duplicates;

  // Path of a container about to open: the outermost one gets "", the object in {"config":{...}}
  // gets "/config", and a container inside an array adds "/[]".
  std::string ChildPath() const {
    if (frames.empty()) return "";
    const Frame& parent = frames.back();
    return parent.path + "/" + (parent.object ? parent.last_key : std::string("[]"));
  }

  // Returns true for every event so the parser keeps every value.
  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames.push_back({event == Event::object_start, ChildPath(), {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Event::key: {
        Frame& frame = frames.back();
        std::string key = parsed.get<std::string>();
        // try_emplace keeps only the first duplicate found in a path; later duplicates in the same
        // path are ignored.
        if (!frame.keys.insert(key).second) duplicates.try_emplace(frame.path, key);
        frame.last_key = std::move(key);
        break;
      }
      case Event::value:
        break;
    }
    return true;
  }
};

}  // namespace

std::expected<CommandArgs, std::string> CommandArgs::Parse(std::string_view command,
                                                           std::string_view args_json) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid args for command `{}`: {}", command, why));
  };
  // The size is checked before parsing, so a text one byte over 8 MiB is refused unread.
  if (args_json.size() > kMaxArgsBytes) {
    return fail(fmt::format("arguments larger than {} bytes", kMaxArgsBytes));
  }
  DuplicateTracker tracker;
  nlohmann::json value = nlohmann::json::parse(
      args_json.begin(), args_json.end(),
      [&tracker](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return tracker(depth, event, parsed);
      },
      /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("arguments are not valid JSON");
  if (!value.is_object()) return fail("arguments are not a JSON object");
  return CommandArgs(std::string(command), std::move(value), std::move(tracker.duplicates));
}

const nlohmann::json* CommandArgs::Find(std::string_view key) const {
  auto it = value_.find(std::string(key));
  // An explicit null is treated the same as a missing key.
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string CommandArgs::Fail(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description);
}

std::string CommandArgs::Missing(std::string_view key) const {
  return Fail(key, fmt::format("missing required key {}", key));
}

std::expected<std::string, std::string> CommandArgs::RequiredText(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::unexpected(Missing(key));
  auto text = json_read::Text(*value);
  if (!text) return std::unexpected(Fail(key, text.error()));
  return text;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::OptionalText(
    std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::nullopt;
  auto text = json_read::Text(*value);
  if (!text) return std::unexpected(Fail(key, text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<bool, std::string> CommandArgs::OptionalBool(std::string_view key,
                                                           bool fallback) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return fallback;
  auto flag = json_read::Bool(*value);
  if (!flag) return std::unexpected(Fail(key, flag.error()));
  return flag;
}

std::expected<std::uint16_t, std::string> CommandArgs::RequiredU16(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::unexpected(Missing(key));
  // 65535 is passed to json_read::Unsigned as the maximum before the narrowing cast below.
  auto number = json_read::Unsigned(*value, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!number) return std::unexpected(Fail(key, number.error()));
  return static_cast<std::uint16_t>(*number);
}

std::expected<std::uint16_t, std::string> CommandArgs::OptionalU16(std::string_view key,
                                                                   std::uint16_t fallback) const {
  // Presence is checked first, so an absent key gives the fallback instead of RequiredU16's
  // missing-key error.
  if (Find(key) == nullptr) return fallback;
  return RequiredU16(key);
}

std::expected<std::uint64_t, std::string> CommandArgs::OptionalU64(std::string_view key,
                                                                   std::uint64_t fallback) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return fallback;
  auto number = json_read::Unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!number) return std::unexpected(Fail(key, number.error()));
  return number;
}

std::expected<std::size_t, std::string> CommandArgs::OptionalUsize(std::string_view key,
                                                                   std::size_t fallback) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return fallback;
  auto number = json_read::Unsigned(*value, std::numeric_limits<std::size_t>::max(), "usize");
  if (!number) return std::unexpected(Fail(key, number.error()));
  return static_cast<std::size_t>(*number);
}

std::expected<IpLiteral, std::string> CommandArgs::RequiredIp(std::string_view key) const {
  auto text = RequiredText(key);
  if (!text) {
    const nlohmann::json* value = Find(key);
    // A missing key keeps RequiredText's missing-key text; any other failure is reported as the
    // wrong type for an IP address.
    if (value == nullptr) return std::unexpected(text.error());
    return std::unexpected(Fail(key, json_read::InvalidType(*value, "IP address")));
  }
  // inet_pton's rules: dotted quad or RFC 4291 text; no brackets, zone, port or blanks.
  unsigned char bytes[16];
  char printed[INET6_ADDRSTRLEN];
  // IPv4 is tried first, and the text printed back by inet_ntop is returned, so "::0:1" comes back
  // as "::1".
  for (int family : {AF_INET, AF_INET6}) {
    // An embedded zero byte would let c_str() end the text early, so text holding one is refused.
    if (text->find('\0') == std::string::npos && inet_pton(family, text->c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, printed, sizeof(printed)) != nullptr) {
      return IpLiteral{printed, family == AF_INET6};
    }
  }
  return std::unexpected(Fail(key, "invalid IP address syntax"));
}

std::expected<std::optional<std::map<std::string, std::string>>, std::string>
CommandArgs::OptionalTextMap(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_object())
    return std::unexpected(Fail(key, json_read::InvalidType(*value, "a map")));
  std::map<std::string, std::string> out;
  // Every member must be text; the first one that is not fails the whole map.
  for (const auto& [name, item] : value->items()) {
    auto text = json_read::Text(item);
    if (!text) return std::unexpected(Fail(key, text.error()));
    out[name] = std::move(*text);
  }
  return std::optional(std::move(out));
}

std::expected<ProxyConfig, std::string> CommandArgs::RequiredProxyConfig(
    std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::unexpected(Missing(key));
  std::optional<std::string> duplicate;
  // Duplicates are keyed by path, so a top-level member named config is looked up as "/config".
  if (auto it = duplicates_.find("/" + std::string(key)); it != duplicates_.end()) {
    duplicate = it->second;
  }
  auto config = ReadProxyConfig(*value, duplicate);
  if (!config) return std::unexpected(Fail(key, config.error()));
  return config;
}

}  // namespace desktop
