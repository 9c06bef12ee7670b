// The diagnostics' node list (JSON from the host) on arbitrary texts: parsed, each node written
// back as JSON and parsed again to the same node, and its address split as the probes split it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "units/common/address.h"
#include "units/common/node_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto nodes = tunnelcore::units::ParseNodeList(text);
  if (!nodes) return 0;
  for (const auto& node : *nodes) {
    const std::string json = "[" + tunnelcore::units::NodeInfoJson(node).dump() + "]";
    auto again = tunnelcore::units::ParseNodeList(json);
    FUZZ_CHECK(again && again->size() == 1);
    FUZZ_CHECK((*again)[0].Param == node.Param && (*again)[0].WsUrl == node.WsUrl);
    (void)tunnelcore::units::HostOf(node.WsUrl);
    (void)tunnelcore::units::WithDefaultPort(node.WsUrl);
  }
  return 0;
}
