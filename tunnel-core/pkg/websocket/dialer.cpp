/*
 * Opens a client WebSocket from a ws or wss URL. One deadline, taken from options.timeout, covers
 * the TCP connect (direct or through a proxy), the TLS handshake for wss and the HTTP upgrade.
 * After success the deadlines are cleared, and the connection plus any bytes read past the upgrade
 * response go to the new WebSocket.
 */
#include "pkg/websocket/dialer.h"

#include "pkg/tls/tls_conn.h"
#include "pkg/websocket/handshake.h"
#include "pkg/websocket/url.h"

namespace tunnelcore::websocket {

Result<std::shared_ptr<WebSocket>> Dial(const std::string& text, const DialOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto url = ParseUrl(text);
  if (!url) return std::unexpected(url.error());
  const bool secure = url->scheme == "wss";
  if (!secure && url->scheme != "ws") return Failf("websocket: bad scheme {:?}", url->scheme);
  if (url->host.empty()) return Fail("websocket: missing host in URL");
  // With no port in the URL, wss uses 443 and ws uses 80.
  const std::uint16_t port = url->port.value_or(secure ? 443 : 80);

  Result<std::shared_ptr<TcpConn>> raw = std::unexpected(Error(""));
  if (auto proxy = ProxyFor(options.proxy, secure, url->host, port)) {
    raw = DialThroughProxy(*proxy, url->host, port, deadline, options.ctx);
  } else {
    // DialTcp takes the time still left, so time already spent counts against options.timeout.
    raw = DialTcp(url->host, port, deadline - Clock::now(), options.ctx);
  }
  if (!raw) return std::unexpected(raw.error());

  std::shared_ptr<Conn> conn = *raw;
  if (secure) {
    std::shared_ptr<const TlsClientContext> tls = options.tls;
    if (!tls) {
      // Empty config: system trust store only, no extra anchors.
      auto made = TlsClientContext::Make({});
      if (!made) {
        (*raw)->Close();
        return std::unexpected(made.error());
      }
      tls = *made;
    }
    // The certificate is checked against the URL's host, while the caller's context and its
    // credentials stay unchanged.
    auto session = TlsConn::Client(*raw, tls->ForServerName(url->host), deadline);
    if (!session) return std::unexpected(session.error());
    conn = *session;
  }
  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);
  auto rest = ClientHandshake(*conn, url->HostPort(), url->path_and_query);
  if (!rest) {
    conn->Close();
    // A timeout gets a fixed message but keeps the timeout kind, so callers can still test
    // IsTimeout.
    if (rest.error().IsTimeout()) {
      return Fail("websocket: handshake: i/o timeout", Error::Kind::kTimeout);
    }
    return std::unexpected(rest.error());
  }
  // The handshake deadline would otherwise cut off later WebSocket traffic.
  conn->SetReadDeadline(Clock::time_point::max());
  conn->SetWriteDeadline(Clock::time_point::max());
  return std::make_shared<WebSocket>(std::move(conn), Role::kClient, std::move(*rest));
}

}  // namespace tunnelcore::websocket
