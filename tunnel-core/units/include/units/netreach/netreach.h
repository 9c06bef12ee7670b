#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "units/common/node_info.h"
#include "units/common/probes.h"
#include "units/netreach/dns_lookup.h"

namespace tunnelcore::units::netreach {

struct NetReachResult {
  bool Success = false;
  std::string Message;
  std::optional<NodeInfo> Node;

  // {"success":...,"message":...,"node":{"param":...,"ws_url":...}|null}; the empty text when
  // the JSON writer fails.
  std::string String() const;
};

// The messages.
inline constexpr const char* kNetworkNotWorking = "Network not working";
inline constexpr const char* kWssConnectSuccess = "Wss Connect Success";
inline constexpr const char* kQuicConnectSuccess = "Quic Connect Success";
inline constexpr const char* kDnsWssQuicFailed = "DNS/Wss/Quic Connect Failed";
inline constexpr const char* kWssQuicFailed = "Wss/Quic Connect Failed";

// Where the checks go. The defaults are public; tests point everything at loopback.
struct NetReachSettings {
  // A well-known public host ("host" or "host:port", 443 when none) whose name or TLS answer
  // tells that the network works.
  std::string check_host = "www.cloudflare.com";
  // The resolver every node name is looked up at.
  DnsServer check_resolver{.ip = "1.1.1.1"};
  // A root trusted besides the system's for the network check's TLS handshake (PEM).
  std::string check_extra_root_pem;
  // The system resolver's answer for the check host: true when the name resolves.
  std::function<bool(const std::string& host)> system_lookup;
};

NetReachSettings DefaultNetReachSettings();

// How long the network check's TLS handshake and the WebSocket handshake may take: a peer that
// accepts TCP and then stays silent would otherwise hold the caller.
inline constexpr std::chrono::seconds kHandshakeLimit{5};
inline constexpr std::chrono::seconds kTcpConnectLimit{1};

// The network check, then the first reachable node. Events go out on the caller's thread.
NetReachResult NetReach(const std::vector<NodeInfo>& nodes);
NetReachResult NetReach(const std::vector<NodeInfo>& nodes, const NetReachSettings& settings,
                        Probes& probes);

bool isNetWorking(const NetReachSettings& settings);
bool isTcpSuccess(const std::string& check_host, const std::string& extra_root_pem = {});
bool isDNSWorking(const std::string& address, const DnsServer& resolver);
bool isWssSuccess(const std::string& address, Probes& probes);
bool isQuicSuccess(const std::string& address, Probes& probes);

}  // namespace tunnelcore::units::netreach
