#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloudflare_ip/ip_test_result.h"

namespace cloudflare_ip {

// The stored ranking for one API host name.
struct CloudflareIpCache {
  std::string domain;
  std::vector<IpTestResult> best_ips;
  std::uint64_t last_updated = 0;
  std::uint64_t ttl = 0;

  friend bool operator==(const CloudflareIpCache&, const CloudflareIpCache&) = default;
};

// Host name (byte for byte) to its entry.
using CacheMap = std::unordered_map<std::string, CloudflareIpCache>;

// Fresh while (now - last_updated), wrapping, is below the entry's own ttl and it holds results.
bool IsFresh(const CloudflareIpCache& entry, std::uint64_t now);

// The cache file's text: two-blank indent, ": " after keys, "{}" and "[]" for empty containers,
// floats in their shortest form with ".0" kept, no final line feed.
std::string SerializeCacheFile(const CacheMap& map);

// Reads any JSON layout. Every field must be present, unknown keys are ignored, a key given
// twice is an error, the unsigned fields take only non-negative integers, and only white space
// may follow the value. The error is the reader's message.
std::expected<CacheMap, std::string> ParseCacheFile(std::string_view text);

}  // namespace cloudflare_ip
