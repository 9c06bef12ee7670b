#include "cloudflare_ip/ip_cache.h"

#include <fmt/format.h>

#include <set>

namespace cloudflare_ip {
namespace {

using nlohmann::json;

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const json& Field(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw FormatError(fmt::format("missing field `{}`", name));
  return *it;
}

std::uint64_t Unsigned(const json& object, const char* name) {
  const json& v = Field(object, name);
  if (!v.is_number_unsigned()) {
    throw FormatError(fmt::format("invalid type for `{}`: {}, expected u64", name, v.dump()));
  }
  return v.get<std::uint64_t>();
}

double Float(const json& object, const char* name) {
  const json& v = Field(object, name);
  if (!v.is_number()) {
    throw FormatError(fmt::format("invalid type for `{}`: {}, expected f64", name, v.dump()));
  }
  return v.get<double>();
}

std::string Text(const json& object, const char* name) {
  const json& v = Field(object, name);
  if (!v.is_string()) {
    throw FormatError(fmt::format("invalid type for `{}`: {}, expected a string", name, v.dump()));
  }
  return v.get<std::string>();
}

void RequireObject(const json& v, const char* what) {
  if (!v.is_object()) {
    throw FormatError(fmt::format("invalid type: {}, expected {}", v.dump(), what));
  }
}

IpTestResult ReadResult(const json& v) {
  RequireObject(v, "struct IpTestResult");
  return IpTestResult{Text(v, "ip"), Unsigned(v, "latency"), Float(v, "success_rate"),
                      Unsigned(v, "timestamp"), Float(v, "score")};
}

CloudflareIpCache ReadEntry(const json& v) {
  RequireObject(v, "struct CloudflareIpCache");
  CloudflareIpCache entry;
  entry.domain = Text(v, "domain");
  const json& list = Field(v, "best_ips");
  if (!list.is_array()) {
    throw FormatError(
        fmt::format("invalid type for `best_ips`: {}, expected a sequence", list.dump()));
  }
  for (const auto& item : list) entry.best_ips.push_back(ReadResult(item));
  entry.last_updated = Unsigned(v, "last_updated");
  entry.ttl = Unsigned(v, "ttl");
  return entry;
}

}  // namespace

bool IsFresh(const CloudflareIpCache& entry, std::uint64_t now) {
  return now - entry.last_updated < entry.ttl && !entry.best_ips.empty();
}

std::string SerializeCacheFile(const CacheMap& map) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [host, entry] : map) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["domain"] = entry.domain;
    e["best_ips"] = ToJson(entry.best_ips);
    e["last_updated"] = entry.last_updated;
    e["ttl"] = entry.ttl;
    root[host] = std::move(e);
  }
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

std::expected<CacheMap, std::string> ParseCacheFile(std::string_view text) {
  // The keys seen so far in each object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  const json::parser_callback_t refuse_repeats = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
          throw FormatError(fmt::format("duplicate field `{}`", duplicate));
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    const json root = json::parse(text.begin(), text.end(), refuse_repeats);
    RequireObject(root, "a map");
    CacheMap map;
    for (const auto& [host, value] : root.items()) map.emplace(host, ReadEntry(value));
    return map;
  } catch (const FormatError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace cloudflare_ip
