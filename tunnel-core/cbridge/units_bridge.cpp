#include "cbridge/units_bridge.h"

#include <cstdio>

#include "units/common/node_info.h"
#include "units/netreach/netreach.h"
#include "units/node_speed/quic_speed.h"

namespace tunnelcore::cbridge {
namespace {

// On failure the parser's text, which is also printed, becomes the whole answer.
Result<std::vector<units::NodeInfo>> ParseNodes(const std::string& text) {
  auto nodes = units::ParseNodeList(text);
  if (!nodes) {
    std::printf("JSON parse error: %s\n", nodes.error().Text().c_str());
    std::fflush(stdout);
  }
  return nodes;
}

}  // namespace

void RegisterUnitsListener(std::shared_ptr<units::event::EventListener> listener) {
  units::event::RegisterListener(std::move(listener));
}

std::string NodeSpeedTestText(const std::string& nodes_json) {
  auto nodes = ParseNodes(nodes_json);
  if (!nodes) return nodes.error().Text();
  return units::node_speed::ReportsToJSON(units::node_speed::QuicSpeedTest(*nodes));
}

std::string NetReachTestText(const std::string& nodes_json) {
  auto nodes = ParseNodes(nodes_json);
  if (!nodes) return nodes.error().Text();
  return units::netreach::NetReach(*nodes).String();
}

}  // namespace tunnelcore::cbridge
