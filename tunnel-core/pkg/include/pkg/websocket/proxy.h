#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/context.h"
#include "pkg/tcp.h"

namespace tunnelcore::websocket {

// The standard proxy variables of a process, upper-case names first.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  static ProxyEnv FromProcess();
};

// The proxy URL to use for a connection to host:port, none for a direct one: HTTPS_PROXY for
// secure connections, HTTP_PROXY for plain ones; never for localhost or loopback addresses; not
// for hosts that NO_PROXY names. NO_PROXY entries: "*"; a name, which covers its subdomains too;
// ".name" or "*.name" for the subdomains only; an IP address or a CIDR range; names and
// addresses optionally with ":port".
std::optional<std::string> ProxyFor(const ProxyEnv& env, bool secure, const std::string& host,
                                    std::uint16_t port);

// Dials an HTTP proxy and asks it with CONNECT for a tunnel to host:port, within the deadline.
Result<std::shared_ptr<TcpConn>> DialThroughProxy(const std::string& proxy_url,
                                                  const std::string& host, std::uint16_t port,
                                                  Clock::time_point deadline,
                                                  const ContextPtr& ctx);

}  // namespace tunnelcore::websocket
