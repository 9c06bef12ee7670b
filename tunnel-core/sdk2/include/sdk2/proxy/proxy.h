#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/protocol/message.h"
#include "pkg/tcp.h"
#include "sdk2/proxy/conn_reader.h"
#include "sdk2/proxy/handshake_guard.h"
#include "sdk2/proxy/route.h"
#include "sdk2/proxy/tunnel_limiter.h"

namespace tunnelcore::proxy {

struct ProxyOptions {
  // Where the mixed SOCKS5/HTTP listener listens; tests use port 0.
  std::string host = "127.0.0.1";
  std::uint16_t port = 1081;
  RouteFunction route = NoRuleSet;
  // The limiter of tunnelled SOCKS5 relays; the process-wide one unless a test brings its own.
  std::shared_ptr<TunnelLimiter> limiter;
  // A connection that has not sent a complete SOCKS5 request or HTTP request head within this
  // time is closed.
  Clock::duration request_head_limit = std::chrono::seconds(30);
  // The clock of that limit; tests bring their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The local proxy: one listener that speaks SOCKS5 and HTTP proxy, routing each connection
// direct or into the running tunnel. It answers only while a tunnel runs.
class LocalProxy : public std::enable_shared_from_this<LocalProxy> {
 public:
  explicit LocalProxy(ProxyOptions options);
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // Listens and submits the accept loop to the pool. A failure is also emitted as an event.
  // Accepted connections wait off the pool until they have bytes to read.
  Status Start();
  // Stops accepting and closes the connections that never sent anything; running connections
  // go on. The core never stops its listener; tests do.
  void Close();

  bool Listening() const { return listening_.load(); }
  std::uint16_t Port() const { return port_; }
  const std::string& Host() const { return options_.host; }
  // "host:port" of the listener, which the plain-request path dials.
  std::string Address() const { return JoinHostPort(options_.host, port_); }

  // Serves one connection, `head` being what it sent before (the request, when whole).
  void handleConn(std::shared_ptr<Conn> conn, ReadHead head = {});

  RouteDecision Route(const std::string& host) const { return options_.route(host); }

  // Connections accepted whose request head is not complete yet (tests watch it).
  std::size_t PendingRequestHeads() const { return handshakes_ ? handshakes_->Pending() : 0; }

 private:
  struct Request;

  void AcceptLoop();
  void handleSOCKS5(const std::shared_ptr<ConnReader>& conn, bool methods_answered);
  bool handleConnect(Request& req, protocol::AddressType type, std::string host,
                     std::uint32_t port);
  Status handleProxy(Request& req, protocol::AddressType type, const std::string& host,
                     std::uint32_t port);
  Status handleDirect(Request& req, const std::string& host, std::uint32_t port);
  void handleUDPAssociate(Request& req);

  TunnelLimiter& Limiter() const { return *options_.limiter; }

  ProxyOptions options_;
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<HandshakeGuard> handshakes_;
  std::uint16_t port_ = 0;
  std::atomic<bool> listening_{false};
};

// Target address of a SOCKS5 request.
struct Socks5Target {
  protocol::AddressType type;
  std::string host;
  std::uint32_t port;
};
// Reads DST.ADDR and DST.PORT for the ATYP byte.
Result<Socks5Target> readAddressWithType(Conn& conn, std::uint8_t atyp);

// Relays a direct connection with the tunnels' relay, uncounted: client to target on a second
// task, target to client here, until both directions ended; closes both. Each orderly end is
// passed on as an end (FIN) and the other direction goes on; a side that fails (a reset, a read
// or write error) resets both, so a cut-off transfer never looks complete.
void RelayDirect(const std::shared_ptr<Conn>& client, const std::shared_ptr<Conn>& target,
                 const std::string& note_on_stdout = {});

// "host:port", with brackets when the host holds ":".
std::string DialText(const std::string& host, std::uint32_t port);

// Starts the core's listener on 127.0.0.1:1081 (or where the options say). Failures are events
// only; ListenerUp tells afterwards whether the core's listener runs.
void StartProxy(ProxyOptions options = {});
bool ListenerUp();
// The port of the core's listener; 0 when none listens.
std::uint16_t ListenerPort();
// Closes the core's listener and forgets it. The core keeps its listener for the life of the
// process; this is for tests, which must leave the shared pool as they found it.
void StopProxy();

}  // namespace tunnelcore::proxy
