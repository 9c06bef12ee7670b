#include "cbridge/units_bridge.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tunnelcore::cbridge {
namespace {

event::EventBus& UnitsBus() {
  static event::EventBus bus;
  return bus;
}

// Parses the host's node list; "null" is an empty list. On failure the parser's text, which is
// also printed, becomes the whole answer.
std::optional<nlohmann::json> ParseNodes(const std::string& text, std::string& error) {
  try {
    auto nodes = nlohmann::json::parse(text);
    if (nodes.is_null()) return nlohmann::json::array();
    if (!nodes.is_array()) throw std::invalid_argument("json: cannot unmarshal into []NodeInfo");
    return nodes;
  } catch (const std::exception& e) {
    error = e.what();
    // The library puts its own tag in front ("[json.exception.parse_error.101] "); the host
    // gets the parser's message itself.
    if (error.starts_with("[json.exception.")) {
      if (auto end = error.find("] "); end != std::string::npos) error.erase(0, end + 2);
    }
    std::printf("JSON parse error: %s\n", error.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
}

}  // namespace

void RegisterUnitsListener(std::shared_ptr<event::EventListener> listener) {
  UnitsBus().RegisterListener(std::move(listener));
}

std::string NodeSpeedTestText(const std::string& nodes_json) {
  std::string error;
  auto nodes = ParseNodes(nodes_json, error);
  if (!nodes) return error;
  // The latency test joins here; until then every node reports that it was not measured.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& node : *nodes) {
    out.push_back({{"ws_url", node.value("ws_url", "")},
                   {"param", node.value("param", "")},
                   {"avg_rtt_ms", 0},
                   {"error", "latency test not available"}});
  }
  return out.dump();
}

std::string NetReachTestText(const std::string& nodes_json) {
  std::string error;
  auto nodes = ParseNodes(nodes_json, error);
  if (!nodes) return error;
  nlohmann::ordered_json out = {{"success", false}, {"message", ""}, {"node", nullptr}};
  return out.dump();
}

}  // namespace tunnelcore::cbridge
