/*
 * Gives the network and inbound type enums their display names and flattens a Metadata record into
 * ordered JSON.
 */
#include "routerule/constant/metadata.h"

namespace tunnelcore::routerule::constant {

// Any value other than UDP prints as "tcp".
std::string_view String(NetWork network) { return network == NetWork::UDP ? "udp" : "tcp"; }

std::string_view String(Type type) {
  switch (type) {
    case Type::HTTP:
      return "HTTP";
    case Type::HTTPCONNECT:
      return "HTTP Connect";
    case Type::SOCKS4:
      return "Socks4";
    case Type::SOCKS5:
      return "Socks5";
    case Type::REDIR:
      return "Redir";
    case Type::TPROXY:
      return "TProxy";
    case Type::TUNNEL:
      return "Tunnel";
  }
  // Reached only by a value outside the listed cases.
  return "Unknown";
}

// Keys keep insertion order; a missing address becomes JSON null, and ports are written as decimal
// strings.
nlohmann::ordered_json ToJson(const Metadata& m) {
  auto ip = [](const std::optional<IP>& a) -> nlohmann::ordered_json {
    if (!a) return nullptr;
    return a->String();
  };
  nlohmann::ordered_json j;
  j["network"] = String(m.NetWork);
  j["type"] = String(m.Type);
  j["sourceIP"] = ip(m.SrcIP);
  j["destinationIP"] = ip(m.DstIP);
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["host"] = m.Host;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  return j;
}

}  // namespace tunnelcore::routerule::constant
