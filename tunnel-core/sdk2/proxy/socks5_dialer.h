#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/tcp.h"

namespace tunnelcore::proxy {

// A SOCKS5 client without authentication: connects to the proxy at proxy_host:proxy_port and asks
// it for host:port (an address literal goes as an address, anything else as a name).
Result<std::shared_ptr<TcpConn>> DialSocks5(const std::string& proxy_host, std::uint16_t proxy_port,
                                            const std::string& host, std::uint16_t port);

}  // namespace tunnelcore::proxy
