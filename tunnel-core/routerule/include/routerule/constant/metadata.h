#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "routerule/constant/ip.h"

namespace tunnelcore::routerule::constant {

enum class NetWork : int { TCP = 0, UDP = 1 };
// "tcp" or "udp".
std::string_view String(NetWork network);

enum class Type : int {
  HTTP = 2,
  HTTPCONNECT = 3,
  SOCKS4 = 4,
  SOCKS5 = 5,
  REDIR = 6,
  TPROXY = 7,
  TUNNEL = 8,
};
// "HTTP", "HTTP Connect", ...; "Unknown" for any other value.
std::string_view String(Type type);

using Port = std::uint16_t;

struct AddrPort {
  IP ip;
  Port port = 0;
};

// What one request is matched against. The matcher fills only Host, DstIP and DstPort.
struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = static_cast<constant::Type>(0);
  std::optional<IP> SrcIP;
  std::optional<IP> DstIP;
  Port SrcPort = 0;
  Port DstPort = 0;
  std::string Host;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::optional<AddrPort> OriginDst;
};

// The JSON form; OriginDst is not written, an absent address is null.
nlohmann::ordered_json ToJson(const Metadata& metadata);

}  // namespace tunnelcore::routerule::constant
