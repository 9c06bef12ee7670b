/*
 * Decides whether the network works and which node is reachable. NetReach first runs the network
 * check, then tries the nodes in order with a lookup at the configured resolver, a WebSocket
 * handshake and, only after that handshake fails, a QUIC handshake. It stops at the first node
 * that passes. Each node tried emits one node_net_reach_event with its result as JSON. A failed
 * network check emits units_error instead, and no node is tested.
 */
#include "units/netreach/netreach.h"

#include <netdb.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "pkg/tcp.h"
#include "pkg/tls/tls_conn.h"
#include "pkg/tls/tls_context.h"
#include "units/common/address.h"
#include "units/common/common.h"
#include "units/event/event.h"

namespace tunnelcore::units::netreach {
namespace {

bool SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Any getaddrinfo failure, including an unknown name, counts as not resolving.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

std::string NetReachResult::String() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = Success;
  out["message"] = Message;
  out["node"] = Node ? NodeInfoJson(*Node) : nlohmann::ordered_json(nullptr);
  try {
    // Invalid UTF-8 in the message or node fields is replaced rather than thrown, and indent -1
    // gives compact JSON.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    std::printf("JSON marshal error: %s\n", e.what());
    std::fflush(stdout);
    return {};
  }
}

NetReachSettings DefaultNetReachSettings() {
  NetReachSettings settings;
  settings.system_lookup = &SystemLookup;
  return settings;
}

NetReachResult NetReach(const std::vector<NodeInfo>& nodes) {
  return NetReach(nodes, DefaultNetReachSettings(), DefaultProbes());
}

NetReachResult NetReach(const std::vector<NodeInfo>& nodes, const NetReachSettings& settings,
                        Probes& probes) {
  if (!isNetWorking(settings)) {
    event::TriggerEvent(event::kUnitsError, kNetworkNotWorking);
    return NetReachResult{.Success = false, .Message = kNetworkNotWorking, .Node = std::nullopt};
  }
  for (const auto& node : nodes) {
    // The WebSocket probe runs even after a failed lookup, but such a node can never pass.
    const bool dns = isDNSWorking(node.WsUrl, settings.check_resolver);
    const bool wss = isWssSuccess(node.WsUrl, probes);
    // QUIC is tried only after a lookup success and a WebSocket failure, so a node that answers
    // both is reported as a WebSocket success.
    const bool quic = dns && !wss && isQuicSuccess(node.WsUrl, probes);
    if (dns && (wss || quic)) {
      NetReachResult result{
          .Success = true, .Message = wss ? kWssConnectSuccess : kQuicConnectSuccess, .Node = node};
      event::TriggerEvent(event::kNodeNetReachEvent, result.String());
      return result;
    }
    const NetReachResult failed{
        .Success = false, .Message = dns ? kWssQuicFailed : kDnsWssQuicFailed, .Node = node};
    event::TriggerEvent(event::kNodeNetReachEvent, failed.String());
  }
  // An empty list or one with no reachable node gives Success false, an empty message and no node,
  // with no further event.
  return NetReachResult{};
}

bool isNetWorking(const NetReachSettings& settings) {
  // Settings without system_lookup fall back to getaddrinfo. When the name does not resolve, a TLS
  // handshake with the check host can still show that the network works.
  const auto lookup = settings.system_lookup ? settings.system_lookup : &SystemLookup;
  if (lookup(HostOf(settings.check_host))) return true;
  return isTcpSuccess(settings.check_host, settings.check_extra_root_pem);
}

bool isTcpSuccess(const std::string& check_host, const std::string& extra_root_pem) {
  auto host_port = SplitHostPort(WithDefaultPort(check_host));
  if (!host_port) return false;
  auto tls_context = TlsClientContext::Make(TlsClientConfig{
      .server_name = host_port->first,
      .alpn = {},
      .extra_root_pems = extra_root_pem.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{extra_root_pem}});
  if (!tls_context) return false;
  // The TCP connect is limited to 1 s and the TLS handshake to 5 s.
  auto tcp = DialTcp(host_port->first, host_port->second, kTcpConnectLimit);
  if (!tcp) return false;
  // On failure the handshake closes the TCP connection itself.
  auto tls = TlsConn::Client(*tcp, *tls_context, Clock::now() + kHandshakeLimit);
  if (!tls) return false;
  (*tls)->Close();
  (*tcp)->Close();
  return true;
}

bool isDNSWorking(const std::string& address, const DnsServer& resolver) {
  auto addresses = LookupHost(HostOf(address), resolver);
  if (!addresses) return false;
  // Each resolved address is printed to stdout before the check counts as passed.
  for (const auto& a : *addresses) std::printf("dns: %s", a.c_str());
  std::fflush(stdout);
  return true;
}

bool isWssSuccess(const std::string& address, Probes& probes) {
  // Any error status from the probe counts as failure; the server name is the address's host
  // without its port.
  return probes.WsHandshake("wss://" + address + "/", HostOf(address), kHandshakeLimit).has_value();
}

bool isQuicSuccess(const std::string& address, Probes& probes) {
  // This always uses the built-in key, and the connection is closed with code 0 right after the
  // handshake succeeds.
  auto conn = QuicConnect(address, DefaultObfuscationKey, probes);
  if (!conn) return false;
  (*conn)->CloseWithError(0, "bye");
  return true;
}

}  // namespace tunnelcore::units::netreach
