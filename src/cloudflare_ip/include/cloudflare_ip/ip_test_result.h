#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cloudflare_ip {

// The score of one edge address; lower scores are better.
struct IpTestResult {
  std::string ip;
  std::uint64_t latency = 0;
  double success_rate = 0.0;
  std::uint64_t timestamp = 0;
  double score = 0.0;

  friend bool operator==(const IpTestResult&, const IpTestResult&) = default;
};

// The object with its members in field order.
nlohmann::ordered_json ToJson(const IpTestResult& result);
nlohmann::ordered_json ToJson(const std::vector<IpTestResult>& results);

}  // namespace cloudflare_ip
