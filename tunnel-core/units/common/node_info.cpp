/*
 * Converts between the node list's JSON and NodeInfo values, with error texts shaped like the json
 * library's but without its tag. Parsing accepts null or an array whose items are null or objects,
 * and reads only param and ws_url.
 */
#include "units/common/node_info.h"

namespace tunnelcore::units {
namespace {

std::string TextField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A missing or null key gives an empty string. Any other non-string value throws, and the catch
  // in ParseNodeList turns that into the returned error.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal ") + it->type_name() +
                                " into NodeInfo." + key + " of type string");
  }
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json NodeInfoJson(const NodeInfo& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["param"] = node.Param;
  out["ws_url"] = node.WsUrl;
  return out;
}

Result<std::vector<NodeInfo>> ParseNodeList(const std::string& text) {
  try {
    const auto parsed = nlohmann::json::parse(text);
    std::vector<NodeInfo> nodes;
    // A top-level null is an empty list, not an error.
    if (parsed.is_null()) return nodes;
    if (!parsed.is_array()) {
      return Fail(std::string("json: cannot unmarshal ") + parsed.type_name() + " into []NodeInfo");
    }
    for (const auto& item : parsed) {
      if (item.is_null()) {
        // A null item still takes a slot as an empty NodeInfo, so positions match the input.
        nodes.emplace_back();
        continue;
      }
      if (!item.is_object()) {
        return Fail(std::string("json: cannot unmarshal ") + item.type_name() + " into NodeInfo");
      }
      nodes.push_back(
          NodeInfo{.Param = TextField(item, "param"), .WsUrl = TextField(item, "ws_url")});
    }
    return nodes;
  } catch (const std::exception& e) {
    std::string message = e.what();
    // The library puts its own tag in front ("[json.exception.parse_error.101] "); the host
    // gets the parser's message itself.
    if (message.starts_with("[json.exception.")) {
      // Drops everything up to and including the first "] " after the tag; a message without that
      // marker is kept whole.
      if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return Fail(message);
  }
}

}  // namespace tunnelcore::units
