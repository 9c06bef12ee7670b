/*
 * Serves a local HTTP proxy: handleHTTP reads one request head from a client and answers it in one
 * of two ways. A CONNECT request is split into host and port, then either dialled directly when
 * the active rule set picks DIRECT or opened through the global tunnel, and bytes are relayed both
 * ways after a 200 line. Any other request is rebuilt as an origin-form HTTP/1.1 request on a
 * RelayHalves pool task, sent through a SOCKS5 connection to this same listener, and the origin's
 * response is relayed back by RelayHttpResponse. Bad targets get no answer; a failed CONNECT dial
 * gets a 502.
 */
#include "sdk2/proxy/http_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "http_response_relay.h"
#include "pkg/logger/logger.h"
#include "sdk2/proxy/conn_reader.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"
#include "socks5_dialer.h"

namespace tunnelcore::proxy {
namespace {

using event::TriggerEvent;

constexpr auto kNoDialLimit = Clock::duration::zero();

// The write status is discarded, so callers carry on the same way whether or not the line reached
// the client.
void WriteText(Conn& conn, std::string_view text) { (void)WriteAll(conn, AsBytes(text)); }

// The absolute address of a plain request, as the client sent it.
struct TargetUrl {
  std::string scheme;
  std::string host;  // the authority without user information
  std::string path;  // as received: %2F and the like keep their meaning
  std::string query;
  bool has_query = false;

  std::string Text() const {
    return scheme + "://" + host + path + (has_query ? "?" + query : std::string());
  }
  // An empty path becomes "/", and has_query keeps a bare "?", so "/a?" stays "/a?" rather than
  // becoming "/a".
  std::string RequestTarget() const {
    return (path.empty() ? std::string("/") : path) + (has_query ? "?" + query : std::string());
  }
};

// Requires a letter first, then only letters, digits, '+', '-' or '.'; an empty text fails.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// First header whose name canonicalizes to `canonical`; an empty string when none does, so a
// missing Host header reads as an empty host.
std::string HeaderValue(const HttpRequest& request, std::string_view canonical) {
  for (const auto& [name, value] : request.headers) {
    if (CanonicalHeaderKey(name) == canonical) return value;
  }
  return {};
}

TargetUrl SplitTarget(const HttpRequest& request) {
  TargetUrl url;
  std::string_view rest = request.target;
  auto sep = rest.find("://");
  // A target starting with '/' is origin form even when "://" appears later in its path.
  bool absolute = !rest.empty() && rest[0] != '/' && sep != std::string_view::npos &&
                  ValidScheme(rest.substr(0, sep));
  if (absolute) {
    url.scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    auto end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the user information, so a password holding '@' is removed whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    url.host = std::string(authority);
    rest.remove_prefix(end);
  } else {
    // Origin form: the host comes from the Host header and the scheme stays empty.
    url.host = HeaderValue(request, "Host");
  }
  // The fragment is cut first, so a '?' inside it does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

// Keeps the first character and lowercases the rest: "GET" becomes "Get", the prefix of
// handleHttp's error texts.
std::string GoMethodCase(const std::string& method) {
  std::string out = method;
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = base::AsciiLower(out[i]);
  }
  return out;
}

Status LogAndReturn(Error error) {
  logger::StdPrintln(error.Text());
  return std::unexpected(std::move(error));
}

}  // namespace

// An exact, case-sensitive match, so callers must pass the canonical form: "connection" does not
// match.
bool containsHeader(std::string_view canonical_name) {
  return std::find(hopHeaders.begin(), hopHeaders.end(), canonical_name) != hopHeaders.end();
}

// Splits at the last colon. A bracketed host ends at the first ']', which must be followed
// directly by that colon: "[::1]:443" gives ("::1", "443"), "a:b:1" fails with too many colons,
// "host" and "[::1]" fail for a missing port. "host:" succeeds with an empty port.
Result<std::pair<std::string, std::string>> SplitHostPortText(const std::string& hostport) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hostport, why); };
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string::npos)
    return fail("unexpected '[' or ']' in address");
  return std::pair{host, hostport.substr(colon + 1)};
}

// Takes an optional '+', then digits that must fill the whole text. "8o" and "" are syntax errors;
// "-1", "0", "65536" and a number past long long's range are range errors, so any success lies in
// 1..65535.
Result<std::uint32_t> ParsePort(const std::string& text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return Failf("parsing \"{}\": invalid syntax", text);
  }
  // A negative port would wrap into a huge unsigned one on its way into the tunnel.
  if (ec == std::errc::result_out_of_range || value < 1 || value > 65535) {
    return Failf("parsing \"{}\": port out of range", text);
  }
  return static_cast<std::uint32_t>(value);
}

// Without a running tunnel it answers 502 before reading. A failed read or a CONNECT returns false
// once handled here; true is returned only when a plain request was handed to the pool, whose task
// closes conn after handleHttp.
bool handleHTTP(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn) {
  auto tunnel = tunnel::GlobalTunnel();
  if (!tunnel) {
    TriggerEvent("tunnel_error", "Http Proxy:Tunnel not running");
    WriteText(*conn, kHttpBadGateway);
    return false;
  }
  auto request = ReadHttpRequest(*conn);
  if (!request) return false;
  RequestHeadComplete();
  if (request->method == "CONNECT") {
    (void)handleTunneling(proxy, conn, *request, tunnel);
    return false;
  }
  // A plain request waits for its own SOCKS5 connection to this listener, which needs a worker
  // of the bounded pool; waiting there while holding one could, with enough plain requests at
  // once, leave every worker waiting for a worker. So it waits outside the pool.
  pool::RelayHalves().Submit(
      [self = proxy.shared_from_this(), conn, request = std::move(*request)] {
        (void)handleHttp(*self, conn, request);
        // This close ends the client connection for plain requests, whether an answer was relayed
        // or the request was refused without one.
        conn->Close();
      });
  return true;
}

Status handleTunneling(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn,
                       const HttpRequest& request, const std::shared_ptr<tunnel::Tunnel>& tunnel) {
  // A target that is not host:port, or a bad port, raises proxy_error and returns with no answer
  // written.
  auto split = SplitHostPortText(request.target);
  if (!split) {
    TriggerEvent("proxy_error",
                 "Http Proxy:Failed to split host and port: " + split.error().Text());
    return std::unexpected(split.error());
  }
  const auto& [host, port_text] = *split;
  auto port = ParsePort(port_text);
  if (!port) {
    TriggerEvent("proxy_error",
                 "Http Proxy:Failed to convert port to integer: " + port.error().Text());
    return std::unexpected(port.error());
  }
  // Whatever the client sent right behind the request belongs to the relayed stream.
  std::shared_ptr<Conn> client = conn;
  if (!request.rest.empty()) client = std::make_shared<ConnReader>(conn, request.rest);

  // Only an active rule set choosing DIRECT bypasses the tunnel; any other adapter, or no rule
  // set, goes through it.
  RouteDecision route = proxy.Route(host);
  if (route.rule_set_active) {
    TriggerEvent("debug", "Http Proxy:Route rule: " + host + " adapter: " + route.adapter);
    if (route.adapter == "DIRECT") {
      TriggerEvent("debug", fmt::format("Http Proxy:Direct request: {}:{}", host, *port));
      handleHttpDirect(client, host, *port);
      return Ok();
    }
  }
  auto stream = tunnel->Connect(protocol::AddressType::DOMAIN, host, *port);
  if (!stream) {
    TriggerEvent("tunnel_error", "Http Proxy:Failed to connect: " + stream.error().Text());
    WriteText(*conn, kHttpBadGateway);
    return std::unexpected(stream.error());
  }
  // Success is written only once the tunnel stream exists, so a refused target never looks open to
  // the client.
  WriteText(*conn, kHttpOk);
  // A relay may last for hours: it gives its worker's slot back to the pool.
  pool::LeaveWorkerSlot();
  (void)tunnel->Forward(client, *stream);
  return Ok();
}

void handleHttpDirect(const std::shared_ptr<Conn>& conn, const std::string& host,
                      std::uint32_t port) {
  const std::string text = DialText(host, port);
  // The cast cannot truncate: ParsePort already limited the port to 1..65535.
  auto target = DialTcp(host, static_cast<std::uint16_t>(port), kNoDialLimit);
  TriggerEvent("debug", "handleHttpDirect: " + text);
  if (!target) {
    WriteText(*conn, kHttpBadGateway);
    return;
  }
  WriteText(*conn, kHttpOk);
  RelayDirect(conn, *target, "handleHttpDirect " + text);
}

// Accepts only an absolute http URL (scheme in any letter case) with a host; origin-form targets,
// other schemes and empty hosts are logged and get no answer.
Status handleHttp(const LocalProxy& proxy, const std::shared_ptr<Conn>& conn,
                  const HttpRequest& request) {
  TargetUrl url = SplitTarget(request);
  const std::string text = url.Text();
  if (url.scheme.empty())
    return LogAndReturn(Error(fmt::format("parse \"{}\": missing protocol scheme", text)));
  const std::string what = fmt::format("{} \"{}\"", GoMethodCase(request.method), text);
  if (base::AsciiLower(url.scheme) != "http") {
    return LogAndReturn(
        Error(fmt::format("{}: unsupported protocol scheme \"{}\"", what, url.scheme)));
  }
  if (url.host.empty()) return LogAndReturn(Error(what + ": http: no Host in request URL"));

  // Dial host and port come from the authority: "h:8080" gives h and 8080, "h" or "h:" keep port
  // 80, and "[::1]" fails the split and has its brackets stripped below.
  std::string host = url.host;
  std::uint32_t port = 80;
  if (auto split = SplitHostPortText(url.host)) {
    host = split->first;
    if (!split->second.empty()) {
      auto parsed = ParsePort(split->second);
      if (!parsed) return LogAndReturn(Error::Wrap(what + ": ", parsed.error()));
      port = *parsed;
    }
  } else if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // The Host line carries the URL authority, port included, in place of whatever Host header the
  // client sent.
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, url.RequestTarget(), url.host);
  bool had_length = false;
  for (const auto& [name, value] : request.headers) {
    std::string canonical = CanonicalHeaderKey(name);
    if (containsHeader(canonical) || canonical == "Host") continue;
    if (canonical == "Content-Length") {
      had_length = true;
      continue;  // written below for the body as read
    }
    head += fmt::format("{}: {}\r\n", canonical, value);
  }
  // The body goes whole with its length as read, and a client's "Content-Length: 0" is kept for an
  // empty body.
  if (!request.body.empty() || had_length) {
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "\r\n";

  // Goes through this listener's own SOCKS5 side, which then makes the routing choice for plain
  // requests.
  auto origin = DialSocks5(proxy.Host(), proxy.Port(), host, static_cast<std::uint16_t>(port));
  if (!origin) return LogAndReturn(Error::Wrap(what + ": ", origin.error()));
  // Closes the origin connection on every return path below.
  struct Closer {
    std::shared_ptr<TcpConn> c;
    ~Closer() { c->Close(); }
  } closer{*origin};
  if (auto st = WriteAll(**origin, AsBytes(head)); !st) {
    return LogAndReturn(Error::Wrap(what + ": ", st.error()));
  }
  if (!request.body.empty()) {
    if (auto st = WriteAll(**origin, AsBytes(request.body)); !st) {
      return LogAndReturn(Error::Wrap(what + ": ", st.error()));
    }
  }
  // A HEAD response carries no body, so the relay must not wait for one.
  if (auto st = RelayHttpResponse(**origin, *conn, request.method == "HEAD"); !st) {
    // A response cut short (the origin reset, the tunnel failed) ends in a reset: an answer
    // whose end is the connection's end would otherwise pass for whole.
    conn->Abort();
    return LogAndReturn(st.error());
  }
  return Ok();
}

}  // namespace tunnelcore::proxy
