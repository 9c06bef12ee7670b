#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace desktop {

// What `start_proxy` receives from the page. Every field is optional: a missing key and a null
// value both leave it absent. Field order is the order of the eight-element array form.
struct ProxyConfig {
  std::optional<std::string> server;  // server URL list; absent reads as ""
  std::optional<std::uint32_t> cache;
  std::optional<std::string> token;  // absent reads as ""
  std::optional<bool> globalmode;
  std::optional<bool> tunmodel;
  std::optional<bool> dev;
  // Absent clears the core's rule set, "" leaves it unchanged, a path loads that file.
  std::optional<std::string> rule;
  std::optional<std::string> api_domain;

  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace desktop
