/*
 * Decides whether a connection to a host should go through an HTTP proxy and, if so, opens a
 * tunnel through it with CONNECT. FromProcess reads the proxy variables. ProxyFor picks the HTTPS
 * or HTTP proxy by whether the target is secure. It returns nothing when the target is loopback,
 * localhost or matched by a NO_PROXY entry, each entry being tested by EntryMatches.
 * DialThroughProxy then dials the proxy, sends CONNECT for host:port and, once a 2xx answer
 * arrives, hands back the raw TCP connection so the caller can run TLS and the WebSocket handshake
 * over it.
 */
#include "pkg/websocket/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cstdlib>

#include "base/ascii.h"
#include "http_reader.h"
#include "pkg/websocket/handshake.h"
#include "pkg/websocket/url.h"

namespace tunnelcore::websocket {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

// The upper-case variable wins only when it is set and non-empty, so an empty HTTP_PROXY still
// lets http_proxy apply. If neither variable is set, the result is an empty string, which ProxyFor
// reads as no proxy.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

// One NO_PROXY entry against the target; `addr` is set when the host is an IP literal.
bool EntryMatches(std::string entry, const std::string& host, std::uint16_t port,
                  const std::optional<ip::address>& addr) {
  if (entry == "*") return true;
  boost::system::error_code ec;
  // CIDR ranges first: their "/" rules out a port.
  if (entry.find('/') != std::string::npos) {
    // A range can only match an IP-literal host; a host name is never resolved here.
    if (!addr) return false;
    if (addr->is_v4()) {
      auto net = ip::make_network_v4(entry, ec);
      return !ec &&
             (net.network().to_uint() == (addr->to_v4().to_uint() & net.netmask().to_uint()));
    }
    auto net = ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto range = net.hosts();
    return range.find(addr->to_v6()) != range.end();
  }
  // An optional ":port" (an IPv6 literal carries it only inside brackets).
  std::optional<std::uint16_t> entry_port;
  if (auto split = SplitHostPort(entry); split) {
    entry = split->first;
    entry_port = split->second;
  } else if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  // An entry with a port applies only to that port: "node.example:8443" leaves a dial to port 443
  // proxied.
  if (entry_port && *entry_port != port) return false;
  // An IP-literal entry matches only the very same address, never a name.
  if (auto entry_addr = ip::make_address(entry, ec); !ec) return addr && *addr == entry_addr;
  // A name entry never matches a host given as an IP literal.
  if (addr) return false;
  // "*.example" is treated exactly like ".example".
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) {
    // A leading dot demands a real subdomain: ".example" matches "a.b.example" but not "example"
    // itself.
    return host.size() > entry.size() && host.ends_with(entry);
  }
  // A bare name matches itself and its subdomains: "example" matches "node.example" but not
  // "badexample".
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

}  // namespace

ProxyEnv ProxyEnv::FromProcess() {
  return ProxyEnv{Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
                  Env("NO_PROXY", "no_proxy")};
}

std::optional<std::string> ProxyFor(const ProxyEnv& env, bool secure, const std::string& host_in,
                                    std::uint16_t port) {
  const std::string& proxy = secure ? env.https_proxy : env.http_proxy;
  if (proxy.empty()) return std::nullopt;
  // Host and entries are both lowercased, and one trailing dot is dropped, so "Node.Example."
  // compares as "node.example".
  std::string host = base::AsciiLower(host_in);
  if (host.ends_with(".")) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
  boost::system::error_code ec;
  std::optional<ip::address> addr;
  if (auto a = ip::make_address(host, ec); !ec) {
    if (a.is_loopback()) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped() &&
        ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback()) {
      return std::nullopt;
    }
    addr = a;
  }
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string entry = base::AsciiLower(base::TrimAscii(list.substr(0, comma), base::kAsciiSpace));
    // The last entry has no comma, and npos ends the walk after it. Blank entries, as in "a,,b",
    // are skipped below.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, host, port, addr)) return std::nullopt;
  }
  // The proxy string is returned as written; DialThroughProxy parses it.
  return proxy;
}

Result<std::shared_ptr<TcpConn>> DialThroughProxy(const std::string& proxy_url,
                                                  const std::string& host, std::uint16_t port,
                                                  Clock::time_point deadline,
                                                  const ContextPtr& ctx) {
  auto url =
      ParseUrl(proxy_url.find("://") == std::string::npos ? "http://" + proxy_url : proxy_url);
  if (!url) return WrapFail("proxy: ", url.error());
  if (url->scheme != "http") {
    return Failf("proxy: scheme {:?} not supported (only http)", url->scheme);
  }
  if (url->host.empty()) return Fail("proxy: missing host");
  auto left = deadline - Clock::now();
  // The deadline covers dialling the proxy and the whole CONNECT exchange; only the time left is
  // given to DialTcp.
  if (left <= Clock::duration::zero()) return Fail("proxy: i/o timeout", Error::Kind::kTimeout);
  auto conn = DialTcp(url->host, url->port.value_or(80), left, ctx);
  if (!conn) return WrapFail("proxy: ", conn.error());
  (*conn)->SetReadDeadline(deadline);
  (*conn)->SetWriteDeadline(deadline);

  const std::string target = JoinHostPort(host, port);
  // The Host header repeats the CONNECT target, e.g. "node.test:8443".
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!url->userinfo.empty()) {
    // The URL's userinfo, as written in the URL, is Base64-encoded into Basic credentials.
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", Base64(url->userinfo));
  }
  request += "\r\n";
  // Every failure after the dial closes the proxy connection before returning.
  auto fail = [&](Error e) -> Result<std::shared_ptr<TcpConn>> {
    (*conn)->Close();
    return std::unexpected(std::move(e));
  };
  if (auto st = WriteAll(**conn, AsBytes(request)); !st) {
    return fail(Error::Wrap("proxy CONNECT: ", st.error()));
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto rest = ReadHttpHeader(**conn, parser);
  if (!rest) return fail(Error::Wrap("proxy CONNECT: ", rest.error()));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    return fail(Error(fmt::format("proxy CONNECT {}: {} {}", target, res.result_int(),
                                  std::string(res.reason()))));
  }
  // Bytes after the answer would belong to the tunnel, but only the connection is returned and
  // they could not be handed on, so such an answer is refused.
  if (!rest->empty()) return fail(Error("proxy CONNECT: data before the tunnel was used"));
  (*conn)->SetReadDeadline(Clock::time_point::max());
  (*conn)->SetWriteDeadline(Clock::time_point::max());
  // The CONNECT deadlines were lifted just above, so reads and writes through the tunnel are not
  // bound by the dial deadline.
  return *conn;
}

}  // namespace tunnelcore::websocket
