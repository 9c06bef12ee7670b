#pragma once

// Shared pieces of the local proxy's tests: an event recorder, a proxy on a free loopback port
// with a switchable route, and raw client helpers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk2/fakedns/fakedns.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/loopback_tunnel.h"
#include "sdk2/proxy/testing/manual_limiter_clock.h"
#include "sdk2/proxy/testing/socks5_request.h"
#include "sdk2/tunnel/event/event.h"
#include "testing/event_recorder.h"

namespace tunnelcore::proxy::testing {

using Bytes = std::vector<std::uint8_t>;

using EventRecorder = testing_fixtures::EventRecorder;

inline std::span<const std::byte> Raw(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Reads until the peer closes (or `limit` passes) and returns everything.
inline Bytes ReadAll(Conn& conn, Clock::duration limit = std::chrono::seconds(10)) {
  conn.SetReadDeadline(Clock::now() + limit);
  Bytes out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = conn.Read(buf);
    for (std::size_t i = 0; i < r.count; ++i) out.push_back(std::to_integer<std::uint8_t>(buf[i]));
    if (r.error) return out;
  }
}

inline Bytes ReadN(Conn& conn, std::size_t n) {
  conn.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  std::vector<std::byte> buf(n);
  if (!ReadFull(conn, buf)) return {};
  Bytes out;
  for (auto b : buf) out.push_back(std::to_integer<std::uint8_t>(b));
  return out;
}

inline std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes Socks5Connect(std::uint8_t atyp, const Bytes& addr, std::uint16_t port) {
  Bytes b = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, atyp};
  // Appended by hand: g++ 12 warns falsely about vector::insert into a fresh vector.
  for (std::uint8_t x : addr) b.push_back(x);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return b;
}
inline Bytes DomainAddr(const std::string& name) {
  Bytes b = {static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events = std::make_shared<EventRecorder>();
    event::RegisterListener(events);
    ProxyOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.limiter = limiter_ptr;
    // Shared with the route, which a connection still running after the test may consult.
    options.route = [state = route_](const std::string& host) {
      std::lock_guard lock(state->mu);
      state->hosts.push_back(host);
      if (state->adapter.empty()) return NoRuleSet(host);
      return RouteDecision{state->adapter, "Type=Test, Payload=, Adapter=" + state->adapter, true};
    };
    proxy = std::make_shared<LocalProxy>(options);
    ASSERT_TRUE(proxy->Start());
  }
  void TearDown() override {
    proxy->Close();
    tunnel::SetGlobalTunnel(nullptr);
    fakedns::SetFakeDNS(nullptr);
    fakedns::SetFakeDNSPort(0);
    event::RegisterListener(nullptr);
  }

  void SetAdapter(std::string name) {
    std::lock_guard lock(route_->mu);
    route_->adapter = std::move(name);
  }
  std::vector<std::string> RoutedHosts() {
    std::lock_guard lock(route_->mu);
    return route_->hosts;
  }
  std::shared_ptr<LoopbackTunnel> UseTunnel(std::uint16_t origin_port, bool refuse = false) {
    auto t = std::make_shared<LoopbackTunnel>(origin_port, refuse);
    tunnel::SetGlobalTunnel(t);
    return t;
  }
  std::shared_ptr<TcpConn> Dial() {
    auto c = DialTcp("127.0.0.1", proxy->Port(), std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  // Sends the bytes and returns all that comes back before the proxy closes.
  Bytes Exchange(const Bytes& request) {
    auto c = Dial();
    EXPECT_TRUE(WriteAll(*c, Raw(request)));
    (void)c->CloseWrite();  // a request cut short ends here instead of waiting
    Bytes out = ReadAll(*c);
    c->Close();
    return out;
  }

  struct RouteState {
    std::mutex mu;
    std::string adapter;  // empty: no rule set
    std::vector<std::string> hosts;
  };
  // The limiter's wait for a free slot runs on a clock the test moves.
  std::shared_ptr<ManualLimiterClock> limiter_clock = std::make_shared<ManualLimiterClock>();
  std::shared_ptr<TunnelLimiter> limiter_ptr = NewTunnelLimiter(64, limiter_clock);
  TunnelLimiter& limiter = *limiter_ptr;
  std::shared_ptr<EventRecorder> events;
  std::shared_ptr<LocalProxy> proxy;
  std::shared_ptr<RouteState> route_ = std::make_shared<RouteState>();
};

}  // namespace tunnelcore::proxy::testing
