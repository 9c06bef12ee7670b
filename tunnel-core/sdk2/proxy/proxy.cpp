/*
 * Runs a local proxy that accepts TCP connections, holds each one in a handshake guard until its
 * request head has arrived, and then hands it to a pool worker. On the worker, handleConn looks at
 * the first byte: 0x05 goes to the SOCKS5 path, and anything else goes to the HTTP handler. A
 * SOCKS5 CONNECT first maps a fake-DNS address back to its name. It then either dials the target
 * directly when the route says "DIRECT", or opens a stream through the global tunnel while holding
 * a limiter slot. UDP ASSOCIATE is answered with the fake-DNS port, and its control connection is
 * held until the client closes it. A process-wide atomic slot holds the one core proxy that
 * StartProxy, StopProxy, ListenerUp and ListenerPort work on.
 */
#include "sdk2/proxy/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "../tunnel/relay.h"
#include "internal/buffer/pool.h"
#include "sdk2/fakedns/fakedns.h"
#include "sdk2/proxy/http_proxy.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/pool/pool.h"
#include "sdk2/tunnel/tunnel.h"

namespace tunnelcore::proxy {
namespace {

using event::TriggerEvent;
using protocol::AddressType;

// handleProxy waits this long for a free tunnel slot; after that the client gets kGeneralFailure.
constexpr auto kLimiterWait = std::chrono::seconds(5);
// The direct relay's copy buffers, one of the buffer pools' sizes.
constexpr std::size_t kDirectBuffer = 512 * 1024;
// The direct dial sets no limit of its own: the system's connect timeout comes first.
constexpr auto kNoDialLimit = Clock::duration::zero();

// Sent only when the handshake guard has not already answered the method list. It is the same
// whatever methods the client offers.
constexpr std::array<std::uint8_t, 2> kMethodSelection = {0x05, 0x00};
constexpr std::array<std::uint8_t, 10> kSuccessReply = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kGeneralFailure = {0x05, 0x01, 0x00, 0x01};
constexpr std::array<std::uint8_t, 4> kConnectionRefused = {0x05, 0x05, 0x00, 0x01};
constexpr std::array<std::uint8_t, 4> kCommandNotSupported = {0x05, 0x07, 0x00, 0x01};
constexpr std::array<std::uint8_t, 4> kAddressTypeNotSupported = {0x05, 0x08, 0x00, 0x01};

// A connection that holds no handed-back bytes any more is relayed as the connection beneath, so
// two TCP ends are seen as such and their bytes can stay in the kernel.
std::shared_ptr<Conn> Unwrapped(std::shared_ptr<Conn> conn) {
  // Unwraps one layer per pass. The loop stops at the first ConnReader whose Drained() returns
  // nothing, because that reader still holds bytes, or at the first connection that is not a
  // ConnReader.
  while (auto* reader = dynamic_cast<ConnReader*>(conn.get())) {
    auto inner = reader->Drained();
    if (!inner) break;
    conn = std::move(inner);
  }
  return conn;
}

// The write's status is discarded, so every caller carries on as if the reply had gone out.
template <std::size_t N>
void WriteBytes(Conn& conn, const std::array<std::uint8_t, N>& bytes) {
  (void)WriteAll(conn, std::as_bytes(std::span(bytes)));
}

// Reads a port in network order: bytes 0x01 0xBB give 0x01BB = 443.
std::uint16_t BigEndian16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) << 8 |
                                    std::to_integer<unsigned>(p[1]));
}

// A function-local static, built on first use. The atomic shared_ptr lets StartProxy, StopProxy
// and the listener queries run on different threads without a lock.
std::atomic<std::shared_ptr<LocalProxy>>& CoreProxy() {
  static std::atomic<std::shared_ptr<LocalProxy>> slot;
  return slot;
}

}  // namespace

// One SOCKS5 request on its connection; remembers whether it was answered, so it is answered
// exactly once.
struct LocalProxy::Request {
  std::shared_ptr<ConnReader> conn;
  // Set before the write, so a reply whose write failed still counts as given and is never
  // followed by a second one.
  bool replied = false;

  template <std::size_t N>
  void Reply(const std::array<std::uint8_t, N>& bytes) {
    replied = true;
    WriteBytes(*conn, bytes);
  }
};

// A colon can only come from an IPv6 literal, so the host is bracketed to keep the port separator
// unambiguous: ("2001:db8::1", 443) gives "[2001:db8::1]:443".
std::string DialText(const std::string& host, std::uint32_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Fills in the shared limiter and NoRuleSet when none is given, so Limiter() and Route() always
// have something to call.
LocalProxy::LocalProxy(ProxyOptions options) : options_(std::move(options)) {
  if (!options_.limiter) options_.limiter = SharedTunnelLimiter();
  if (!options_.route) options_.route = NoRuleSet;
}

LocalProxy::~LocalProxy() = default;

// Order matters: listen, start the guard, set listening_, then start the accept loop. port_ is
// read back from the listener, so a requested port 0 yields the bound one. If the guard fails,
// listening_ stays false and the listener is closed.
Status LocalProxy::Start() {
  TriggerEvent("debug", "Start Proxy");
  auto listener = TcpListener::Listen(options_.host, options_.port);
  if (!listener) {
    TriggerEvent("proxy_error", "Failed to listen: " + listener.error().Text());
    return std::unexpected(listener.error());
  }
  listener_ = std::move(*listener);
  port_ = listener_->Port();
  // The guard's thread hands on connections that have bytes to read; it must not keep the
  // proxy alive, which owns it.
  std::weak_ptr<LocalProxy> weak = shared_from_this();
  handshakes_ = std::make_unique<HandshakeGuard>(
      options_.request_head_limit, options_.now,
      [weak](std::shared_ptr<TcpConn> conn, ReadHead head) {
        auto self = weak.lock();
        if (!self) {
          conn->Close();
          return;
        }
        // Never waits: the accept side goes on whatever the workers do. The proxy moves into
        // the task, so its end never falls on the guard's own thread.
        pool::Pool().Post([self = std::move(self), c = std::move(conn),
                           h = std::move(head)]() mutable { self->handleConn(c, std::move(h)); });
      });
  if (auto st = handshakes_->Start(); !st) {
    TriggerEvent("proxy_error", "Failed to listen: " + st.error().Text());
    listener_->Close();
    return st;
  }
  listening_.store(true);
  // The task holds a strong reference, so the proxy lives at least until AcceptLoop returns after
  // Close.
  pool::Pool().Submit([self = shared_from_this()] { self->AcceptLoop(); });
  return Ok();
}

void LocalProxy::Close() {
  // Cleared before the listener closes, so the Accept error this causes is taken as deliberate and
  // the loop ends instead of reporting it.
  listening_.store(false);
  if (listener_) listener_->Close();
  if (handshakes_) handshakes_->Stop();
}

// Any Accept error while still listening is reported and retried at once, with no pause.
void LocalProxy::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (!listening_.load()) return;  // closed on purpose
      TriggerEvent("proxy_error", "Accept error: " + conn.error().Text());
      continue;
    }
    TriggerEvent("debug", "Accept connection: " + (*conn)->RemoteAddress());
    // Held off the pool until its request is whole; the limit of its request head starts now.
    handshakes_->Admit(std::move(*conn));
  }
}

void LocalProxy::handleConn(std::shared_ptr<Conn> conn, ReadHead head) {
  const ServingRequestHead serving(handshakes_.get(), conn.get());
  // The guard may hand on a connection with no bytes read. One byte is then read here to pick the
  // protocol, and EOF or an error just closes the connection.
  if (head.bytes.empty()) {
    std::byte first{};
    IoResult r = conn->Read(std::span(&first, 1));
    if (!r.ok() || r.count == 0) {
      conn->Close();
      return;
    }
    head.bytes.push_back(first);
  }
  const std::byte first = head.bytes.front();
  // The ConnReader hands the already-read bytes back first, so each handler parses its request
  // from its very first byte.
  auto reader = std::make_shared<ConnReader>(conn, std::move(head.bytes));
  bool handed_on = false;
  if (first == std::byte{0x05}) {
    handleSOCKS5(reader, head.methods_answered);
  } else {
    handed_on = handleHTTP(*this, reader);
  }
  // handleHTTP returns true when it has taken the connection over. Every SOCKS5 connection is
  // closed here once its handler returns, relays included.
  if (!handed_on) conn->Close();
}

// The tunnel is looked up once, up front. Without it the greeting, methods and four-byte request
// head are still read, and then the reply is always kGeneralFailure, before the version, command
// or address are looked at.
void LocalProxy::handleSOCKS5(const std::shared_ptr<ConnReader>& conn, bool methods_answered) {
  auto tunnel = tunnel::GlobalTunnel();
  if (!tunnel) TriggerEvent("tunnel_error", "Socks5 Proxy:Tunnel not running");
  Request req{conn};
  // 260 bytes holds the largest method list: the count is one byte, so at most 255 methods.
  std::array<std::byte, 260> buf{};

  if (auto st = ReadFull(*conn, std::span(buf).first(2)); !st) {
    TriggerEvent("proxy_error", "Socks5 Proxy:Failed to read handshake: " + st.error().Text());
    return;
  }
  // The greeting's version byte is not checked here; handleConn already saw 0x05. A count of zero
  // reads nothing, and the methods themselves are never looked at.
  const auto nmethods = std::to_integer<std::size_t>(buf[1]);
  if (auto st = ReadFull(*conn, std::span(buf).first(nmethods)); !st) {
    TriggerEvent("proxy_error", "Socks5 Proxy:Failed to read methods: " + st.error().Text());
    return;
  }
  if (!methods_answered) WriteBytes(*conn, kMethodSelection);
  // The request head's byte 2 is read but never checked; only bytes 0, 1 and 3 are used.
  if (auto st = ReadFull(*conn, std::span(buf).first(4)); !st) {
    TriggerEvent("proxy_error", "Socks5 Proxy:Failed to read request: " + st.error().Text());
    return;
  }
  if (!tunnel) {
    req.Reply(kGeneralFailure);
    return;
  }
  const auto ver = std::to_integer<unsigned>(buf[0]);
  const auto cmd = std::to_integer<unsigned>(buf[1]);
  const auto atyp = std::to_integer<std::uint8_t>(buf[3]);
  if (ver != 5) {
    TriggerEvent("proxy_error", fmt::format("Socks5 Proxy:Invalid SOCKS version: {}", ver));
    req.Reply(kGeneralFailure);
    return;
  }
  switch (cmd) {
    case 1: {
      auto target = readAddressWithType(*conn, atyp);
      if (!target) {
        TriggerEvent("proxy_error",
                     "Socks5 Proxy:Failed to read address: " + target.error().Text());
        // Every address failure gets this reply, including a short read such as a domain cut off
        // before its length is reached.
        req.Reply(kAddressTypeNotSupported);
        return;
      }
      // Reached only after the whole request, address included, has been read, and before any
      // dial.
      RequestHeadComplete();
      // The replied flag keeps refusal from following a reply that the limiter or tunnel path
      // already sent.
      if (!handleConnect(req, target->type, target->host, target->port) && !req.replied) {
        req.Reply(kConnectionRefused);
      }
      return;
    }
    case 3: {
      RequestHeadComplete();
      handleUDPAssociate(req);
      // Held open for as long as the client wants: no worker of the pool waits on it.
      pool::LeaveWorkerSlot();
      std::array<std::byte, 128> drain;
      // Whatever the client sends is discarded; the loop ends only when a read fails or reaches
      // EOF.
      while (conn->Read(drain).ok()) {
      }
      TriggerEvent("debug", "Socks5 Proxy:UDP control channel closed");
      return;
    }
    default:
      TriggerEvent("proxy_error", fmt::format("Socks5 Proxy:Unsupported CMD: {}", cmd));
      req.Reply(kCommandNotSupported);
      return;
  }
}

// Each case reads the address and the two port bytes in one ReadFull. IPv4 reads 6 bytes and IPv6
// reads 18. A domain reads a length byte, then length + 2 bytes: "Example.COM" has length 11, so
// 13 bytes are read and the port comes from buf[11..12]. The host keeps its letter case.
Result<Socks5Target> readAddressWithType(Conn& conn, std::uint8_t atyp) {
  TriggerEvent("debug", fmt::format("Socks5 Proxy:Read address with type: {}", atyp));
  std::array<std::byte, 256> buf{};
  switch (atyp) {
    case 0x01: {
      if (auto st = ReadFull(conn, std::span(buf).first(6)); !st) {
        return WrapFail("failed to read IPv4 address: ", st.error());
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, buf.data(), text, sizeof text);
      std::uint16_t port = BigEndian16(&buf[4]);
      TriggerEvent("debug", fmt::format("IPv4 address: {}:{}", text, port));
      return Socks5Target{AddressType::IPV4, text, port};
    }
    case 0x03: {
      if (auto st = ReadFull(conn, std::span(buf).first(1)); !st) {
        return WrapFail("failed to read domain length: ", st.error());
      }
      const auto len = std::to_integer<std::size_t>(buf[0]);
      // A length of 0 or above 253 is rejected before any more bytes are read. The 256-byte buffer
      // therefore never needs more than 253 + 2.
      if (len == 0 || len > 253) return Failf("invalid domain length: {}", len);
      if (auto st = ReadFull(conn, std::span(buf).first(len + 2)); !st) {
        return WrapFail("failed to read domain: ", st.error());
      }
      std::string host(reinterpret_cast<const char*>(buf.data()), len);
      std::uint16_t port = BigEndian16(&buf[len]);
      TriggerEvent("debug", fmt::format("Domain address: {}:{}", host, port));
      return Socks5Target{AddressType::DOMAIN, std::move(host), port};
    }
    case 0x04: {
      if (auto st = ReadFull(conn, std::span(buf).first(18)); !st) {
        return WrapFail("failed to read IPv6 address: ", st.error());
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, buf.data(), text, sizeof text);
      std::uint16_t port = BigEndian16(&buf[16]);
      TriggerEvent("debug", fmt::format("IPv6 address: {}:{}", text, port));
      return Socks5Target{AddressType::IPV6, text, port};
    }
    default:
      return Failf("unknown address type: 0x{:02x} ({})", atyp, atyp);
  }
}

bool LocalProxy::handleConnect(Request& req, AddressType type, std::string host,
                               std::uint32_t port) {
  // Only IPv4 targets are looked up. An address the fake DNS never handed out returns an empty
  // domain and is left as it is. A mapped one becomes a DOMAIN target, so both Route and the
  // tunnel see the name.
  if (type == AddressType::IPV4) {
    if (auto fake = fakedns::FakeDNS()) {
      if (std::string domain = fake->GetDomain(host); !domain.empty()) {
        TriggerEvent("debug", "use fake dns:ip" + host + " domain" + domain);
        host = std::move(domain);
        type = AddressType::DOMAIN;
      }
    }
  }
  RouteDecision route = Route(host);
  if (route.rule_set_active) {
    TriggerEvent("debug", "Socks5 Proxy:Route rule: " + host + " adapter: " + route.adapter +
                              " matchedRule: " + route.description);
    // An exact, case-sensitive match: "direct" or "Direct" goes through the tunnel.
    if (route.adapter == "DIRECT") {
      if (auto st = handleDirect(req, host, port); !st) {
        TriggerEvent("direct_error", "Socks5 Proxy:Failed to handle direct: " + st.error().Text());
        // handleDirect sends no reply when the dial fails, so returning false lets handleSOCKS5
        // answer kConnectionRefused exactly once.
        return false;
      }
      return true;
    }
    // Under an active rule set, a tunnel failure is not reported again as proxy_error here;
    // handleProxy has already raised its own event.
    return handleProxy(req, type, host, port).has_value();
  }
  TriggerEvent("debug", "Socks5 Proxy:Route rule not enabled");
  if (auto st = handleProxy(req, type, host, port); !st) {
    TriggerEvent("proxy_error", "Socks5 Proxy:Failed to handle proxy: " + st.error().Text());
    return false;
  }
  return true;
}

Status LocalProxy::handleProxy(Request& req, AddressType type, const std::string& host,
                               std::uint32_t port) {
  TriggerEvent("debug", fmt::format("Socks5 Proxy:Proxy request: {}:{} (type: {})", host, port,
                                    protocol::AddressTypeText(type)));
  if (auto st = Limiter().Acquire(kLimiterWait); !st) {
    TriggerEvent("tunnel_error", "Socks5 Proxy:Tunnel connection limit exceeded");
    req.Reply(kGeneralFailure);
    return st;
  }
  // Releases the slot on every return after a successful Acquire, including after Forward ends.
  // Holding a slot therefore lasts for the whole relay.
  struct SlotGuard {
    TunnelLimiter& limiter;
    ~SlotGuard() { limiter.Release(); }
  } slot{Limiter()};

  auto tunnel = tunnel::GlobalTunnel();
  if (!tunnel) {
    TriggerEvent("tunnel_error", "Socks5 Proxy:Tunnel not initialized");
    req.Reply(kGeneralFailure);
    return Fail("Tunnel not initialized" + req.conn->RemoteAddress());
  }
  auto stream = tunnel->Connect(type, host, port);
  if (!stream) {
    TriggerEvent("tunnel_error", "Socks5 Proxy:Failed to connect: " + stream.error().Text());
    req.Reply(kConnectionRefused);
    return WrapFail("Failed to connect: ", stream.error());
  }
  // Success is sent only once the tunnel stream exists, so a client never sees success for a
  // target that failed to connect.
  req.Reply(kSuccessReply);
  TriggerEvent("tunnel_forward", "Socks5 Proxy:Forwarding data");
  // A relay may last for hours: it gives its worker's slot back to the pool.
  pool::LeaveWorkerSlot();
  if (auto st = tunnel->Forward(req.conn, *stream); !st) {
    TriggerEvent("proxy_error", "Socks5 Proxy:Failed to forward data: " + st.error().Text());
    return WrapFail("Failed to forward data: ", st.error());
  }
  TriggerEvent("debug",
               fmt::format("Socks5 Proxy:Relay ended, busy workers: {}", pool::Pool().Running()));
  return Ok();
}

Status LocalProxy::handleDirect(Request& req, const std::string& host, std::uint32_t port) {
  // A failed dial returns its error without replying, so the caller can refuse once.
  auto target = DialTcp(host, static_cast<std::uint16_t>(port), kNoDialLimit);
  if (!target) return std::unexpected(target.error());
  req.Reply(kSuccessReply);
  RelayDirect(req.conn, *target);
  return Ok();
}

void LocalProxy::handleUDPAssociate(Request& req) {
  std::uint16_t port = fakedns::FakeDNSPort();
  const std::array<std::uint8_t, 10> reply = {0x05,
                                              0x00,
                                              0x00,
                                              0x01,
                                              0x7F,
                                              0x00,
                                              0x00,
                                              0x01,
                                              static_cast<std::uint8_t>(port >> 8),
                                              static_cast<std::uint8_t>(port & 0xFF)};
  req.Reply(reply);
}

void RelayDirect(const std::shared_ptr<Conn>& client, const std::shared_ptr<Conn>& target,
                 const std::string& note_on_stdout) {
  // A relay may last for hours: it gives its worker's slot back to the pool.
  pool::LeaveWorkerSlot();
  // Printed only when a note is given.
  if (!note_on_stdout.empty()) std::printf("%s\n", note_on_stdout.c_str());
  // Direct bytes are not counted. Between two TCP sockets the relay moves them through kernel
  // pipes of this size and they never reach user space; otherwise larger buffers halve the
  // system calls per byte, which is what a loopback relay spends its time on.
  tunnel::RelayPolicy policy;
  policy.buffer_size = kDirectBuffer;
  (void)tunnel::Relay(Unwrapped(client), target, std::move(policy));
}

void StartProxy(ProxyOptions options) {
  auto proxy = std::make_shared<LocalProxy>(std::move(options));
  // A failed Start leaves the slot as it was, so a running core listener stays up.
  if (!proxy->Start()) return;
  std::shared_ptr<LocalProxy> none;
  // Installs the new proxy only if the slot is empty; the first one to be installed stays until
  // StopProxy.
  if (!CoreProxy().compare_exchange_strong(none, proxy)) {
    // Only reachable when the earlier listener and this one use different addresses.
    proxy->Close();
  }
}

void StopProxy() {
  // exchange empties the slot before Close. ListenerUp then turns false at once, and a later
  // StartProxy can install a new proxy.
  if (auto proxy = CoreProxy().exchange(nullptr)) proxy->Close();
}

bool ListenerUp() {
  auto proxy = CoreProxy().load();
  return proxy && proxy->Listening();
}

std::uint16_t ListenerPort() {
  auto proxy = CoreProxy().load();
  // Returns 0 when no core proxy is installed or the installed one is not listening.
  return proxy && proxy->Listening() ? proxy->Port() : 0;
}

}  // namespace tunnelcore::proxy
