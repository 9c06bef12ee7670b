#include "cloudflare_ip/ip_test_result.h"

namespace cloudflare_ip {

nlohmann::ordered_json ToJson(const IpTestResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ip"] = result.ip;
  j["latency"] = result.latency;
  j["success_rate"] = result.success_rate;
  j["timestamp"] = result.timestamp;
  j["score"] = result.score;
  return j;
}

nlohmann::ordered_json ToJson(const std::vector<IpTestResult>& results) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : results) j.push_back(ToJson(r));
  return j;
}

}  // namespace cloudflare_ip
