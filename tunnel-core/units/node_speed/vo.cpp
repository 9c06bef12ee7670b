/*
 * Builds the JSON form of speed results. ToJson fixes the key order through ordered_json, and
 * Milliseconds writes whole values as integers. Dump serialises compactly, replaces invalid UTF-8,
 * and on an exception prints the error and returns an empty string.
 */
#include "units/node_speed/vo.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tunnelcore::units::node_speed {
namespace {

using nlohmann::ordered_json;

// Whole values are written without a fraction ("12", not "12.0"); the rest in their shortest
// exact form.
ordered_json Milliseconds(double ms) {
  // The 9.0e15 bound keeps the value below 2^53, inside the range where a double holds every
  // integer exactly, so the int64 cast loses nothing. For example, 12.0 becomes 12, while 35.1235
  // stays a double.
  if (std::isfinite(ms) && ms == std::trunc(ms) && std::fabs(ms) < 9.0e15) {
    return static_cast<std::int64_t>(ms);
  }
  return ms;
}

ordered_json ToJson(const NodeSpeedResult& r) {
  ordered_json out = ordered_json::object();
  out["ws_url"] = r.WsUrl;
  out["param"] = r.Param;
  out["avg_rtt_ms"] = Milliseconds(r.AvgRttMs);
  out["error"] = r.Error;
  return out;
}

std::string Dump(const ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    std::printf("JSON marshal error: %s\n", e.what());
    std::fflush(stdout);
    return {};
  }
}

}  // namespace

std::string NodeSpeedResult::String() const { return Dump(ToJson(*this)); }

// std::round halves away from zero. For example, 35.12345 × 10000 = 351234.5, which rounds to
// 351235 and gives 35.1235.
NodeSpeedResult NewNodeSpeedResult(const std::string& param, const std::string& ws_url,
                                   const std::optional<tunnelcore::Error>& error, double ms) {
  return NodeSpeedResult{.WsUrl = ws_url,
                         .Param = param,
                         .AvgRttMs = std::round(ms * 10'000) / 10'000,
                         .Error = error ? error->Text() : std::string()};
}

// No results give an empty string, while an empty list gives "[]".
std::string ReportsToJSON(const std::optional<std::vector<NodeSpeedResult>>& results) {
  if (!results) return {};
  ordered_json out = ordered_json::array();
  for (const auto& r : *results) out.push_back(ToJson(r));
  return Dump(out);
}

}  // namespace tunnelcore::units::node_speed
