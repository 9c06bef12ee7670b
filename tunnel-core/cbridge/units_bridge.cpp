#include "cbridge/units_bridge.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "units/common/node_info.h"
#include "units/common/probes.h"
#include "units/node_speed/quic_speed.h"

namespace tunnelcore::cbridge {
namespace {

// The settings together with the probes built from their roots; a call keeps its snapshot alive
// for as long as it runs, whatever a replacement does meanwhile.
struct Snapshot {
  explicit Snapshot(DiagnosticsSettings s)
      : settings(std::move(s)), probes(settings.extra_root_pems) {}
  DiagnosticsSettings settings;
  units::TransportProbes probes;
};

std::mutex snapshot_mu;

std::shared_ptr<Snapshot>& CurrentSnapshot() {
  static std::shared_ptr<Snapshot> current = std::make_shared<Snapshot>(DiagnosticsSettings{});
  return current;
}

std::shared_ptr<Snapshot> Settings() {
  std::lock_guard lock(snapshot_mu);
  return CurrentSnapshot();
}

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

DiagnosticsSettings ReplaceDiagnosticsSettings(DiagnosticsSettings settings) {
  auto next = std::make_shared<Snapshot>(std::move(settings));
  std::lock_guard lock(snapshot_mu);
  return std::exchange(CurrentSnapshot(), std::move(next))->settings;
}

void RegisterUnitsListener(std::shared_ptr<units::event::EventListener> listener) {
  units::event::RegisterListener(std::move(listener));
}

std::string NodeSpeedTestText(const std::string& nodes_json) {
  auto nodes = ParseNodes(nodes_json);
  if (!nodes) return nodes.error().Text();
  const auto settings = Settings();
  return units::node_speed::ReportsToJSON(
      units::node_speed::QuicSpeedTest(*nodes, settings->probes));
}

std::string NetReachTestText(const std::string& nodes_json) {
  auto nodes = ParseNodes(nodes_json);
  if (!nodes) return nodes.error().Text();
  const auto settings = Settings();
  return units::netreach::NetReach(*nodes, settings->settings.reach, settings->probes).String();
}

}  // namespace tunnelcore::cbridge
