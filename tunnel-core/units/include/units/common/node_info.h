#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/error.h"

namespace tunnelcore::units {

// A node as the host describes it to the diagnostics. WsUrl is a host with an optional port,
// not a URL.
struct NodeInfo {
  std::string Param;
  std::string WsUrl;
};

// {"param":...,"ws_url":...}
nlohmann::ordered_json NodeInfoJson(const NodeInfo& node);

// A JSON array of nodes; null is an empty list; unknown keys are ignored and missing ones are
// empty. On failure the parser's message.
Result<std::vector<NodeInfo>> ParseNodeList(const std::string& text);

}  // namespace tunnelcore::units
