#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/conn.h"
#include "sdk2/proxy/http_request.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::proxy {

class LocalProxy;

// Request headers that the plain-request path does not pass on (canonical names).
inline constexpr std::array<std::string_view, 8> hopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade"};
bool containsHeader(std::string_view canonical_name);

inline constexpr std::string_view kHttpOk = "HTTP/1.1 200 OK\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// The HTTP side of the listener: one request per connection. True when the connection went on
// to a task of its own, which closes it; otherwise the caller closes it.
bool handleHTTP(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn);
Status handleTunneling(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn,
                       const HttpRequest& request, const std::shared_ptr<tunnel::Tunnel>& tunnel);
void handleHttpDirect(const std::shared_ptr<Conn>& conn, const std::string& host,
                      std::uint32_t port);
Status handleHttp(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn,
                  const HttpRequest& request);

// Splits an authority into host and port text the way the CONNECT path needs it.
Result<std::pair<std::string, std::string>> SplitHostPortText(const std::string& hostport);
// A port text as a TCP port: a decimal number from 1 to 65535.
Result<std::uint32_t> ParsePort(const std::string& text);

}  // namespace tunnelcore::proxy
