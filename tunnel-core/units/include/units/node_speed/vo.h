#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/error.h"

namespace tunnelcore::units::node_speed {

struct NodeSpeedResult {
  std::string WsUrl;
  std::string Param;
  double AvgRttMs = 0;  // 4 decimals; 0 when the test failed
  std::string Error;    // empty on success

  // {"ws_url":...,"param":...,"avg_rtt_ms":35.1234,"error":...}; the empty text when the JSON
  // writer fails.
  std::string String() const;
};

// The milliseconds are rounded to 4 decimals, halves away from zero.
NodeSpeedResult NewNodeSpeedResult(const std::string& param, const std::string& ws_url,
                                   const std::optional<tunnelcore::Error>& error, double ms);

// The JSON array of the results in order ("[]" when empty); no list gives the empty text.
std::string ReportsToJSON(const std::optional<std::vector<NodeSpeedResult>>& results);

}  // namespace tunnelcore::units::node_speed
