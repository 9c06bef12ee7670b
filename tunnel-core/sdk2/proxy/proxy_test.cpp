/*
 * Drives the fixture's proxy with raw SOCKS5 bytes through Exchange or Dial. Each test checks the
 * exact reply bytes, the targets the test tunnel recorded and the events the recorder caught. The
 * route adapter is switched with SetAdapter to steer CONNECT into the direct path. Separate unit
 * tests cover ConnReader's handed-back bytes, TunnelLimiter's slots and counters, DialText's
 * brackets, and how StartProxy and StopProxy fill and empty the core slot.
 */
#include "sdk2/proxy/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/proxy_fixture.h"
#include "testing/wait_for.h"

namespace tunnelcore::proxy {
namespace {

using testing::Bytes;
using testing::DomainAddr;
using testing::Raw;
using testing::ReadAll;
using testing::ReadN;
using testing::Socks5Connect;
using testing_fixtures::WaitFor;

class Socks5Test : public testing::ProxyTest {};

const Bytes kLoopback = {127, 0, 0, 1};

struct ByteCase {
  const char* name;
  Bytes request;
  Bytes reply;  // everything the client gets before the proxy closes
};

// A tunnel whose connect always fails: the reply shows how far each request got.
TEST_F(Socks5Test, RepliesByteForByte) {
  // The port is never reached: with refuse set, every connect fails but is still recorded in
  // Targets().
  auto tunnel = UseTunnel(1, /*refuse=*/true);
  // Each expected reply is the method selection followed by one four-byte answer: refusal after a
  // failed connect, or the address-type answer after any address error.
  const Bytes refused = {0x05, 0x00, 0x05, 0x05, 0x00, 0x01};
  const Bytes bad_address = {0x05, 0x00, 0x05, 0x08, 0x00, 0x01};
  // "only user/password offered" still gets no-auth, because the methods are never read. "domain
  // cut short" announces 10 bytes, sends 2 and then closes.
  const ByteCase cases[] = {
      {"only user/password offered",
       {0x05, 0x01, 0x02, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
       refused},
      {"no methods at all", {0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80}, refused},
      {"greeting only, then close", {0x05, 0x00}, {0x05, 0x00}},
      {"BIND",
       {0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
       {0x05, 0x00, 0x05, 0x07, 0x00, 0x01}},
      {"request version 4",
       {0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x01}},
      {"ATYP 02", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80}, bad_address},
      {"ATYP 05", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80}, bad_address},
      {"domain length 0", Socks5Connect(0x03, {0x00}, 80), bad_address},
      {"domain length 254", Socks5Connect(0x03, DomainAddr(std::string(254, 'a')), 80),
       bad_address},
      {"domain length 255", Socks5Connect(0x03, DomainAddr(std::string(255, 'a')), 80),
       bad_address},
      {"domain cut short", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 10, 'a', 'b'}, bad_address},
      {"domain length 253", Socks5Connect(0x03, DomainAddr(std::string(253, 'b')), 443), refused},
      {"IPv6",
       Socks5Connect(0x04, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443),
       refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.reply) << c.name;
  }
  auto targets = tunnel->Targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].host, "127.0.0.1");
  EXPECT_EQ(targets[0].type, protocol::AddressType::IPV4);
  EXPECT_EQ(targets[0].port, 80u);
  EXPECT_EQ(targets[2].host, std::string(253, 'b'));
  EXPECT_EQ(targets[2].type, protocol::AddressType::DOMAIN);
  EXPECT_EQ(targets[3].host, "2001:db8::1");
  EXPECT_EQ(targets[3].type, protocol::AddressType::IPV6);
  EXPECT_TRUE(events->Has("proxy_error", "Socks5 Proxy:Unsupported CMD: 2"));
  EXPECT_TRUE(events->Has("proxy_error", "Socks5 Proxy:Invalid SOCKS version: 4"));
  EXPECT_TRUE(events->Has("proxy_error",
                          "Socks5 Proxy:Failed to read address: unknown address type: 0x05 (5)"));
  EXPECT_TRUE(events->Has("proxy_error",
                          "Socks5 Proxy:Failed to read address: invalid domain length: 254"));
  EXPECT_TRUE(events->Has(
      "proxy_error", "Socks5 Proxy:Failed to read address: failed to read domain: unexpected EOF"));
  EXPECT_TRUE(
      events->Has("tunnel_error", "Socks5 Proxy:Failed to connect: connect refused by the node"));
  // The event joins host and port with no brackets, unlike DialText.
  EXPECT_TRUE(events->Has("debug", "Socks5 Proxy:Proxy request: 2001:db8::1:443 (type: IPV6)"));
  EXPECT_TRUE(events->Has("debug", "Socks5 Proxy:Route rule not enabled"));
}

// UseTunnel is never called, so every request gets general failure before its address is read.
// That is why DIRECT is never routed and RoutedHosts stays empty.
TEST_F(Socks5Test, NoTunnelRefusesEveryRequestDirectOnesToo) {
  SetAdapter("DIRECT");
  testing::EchoServer origin;
  EXPECT_EQ(Exchange(Socks5Connect(0x01, kLoopback, origin.Port())),
            (Bytes{0x05, 0x00, 0x05, 0x01, 0x00, 0x01}));
  // Whatever the request holds.
  EXPECT_EQ(Exchange({0x05, 0x01, 0x00, 0x05, 0x09, 0x00, 0x07}),
            (Bytes{0x05, 0x00, 0x05, 0x01, 0x00, 0x01}));
  EXPECT_TRUE(events->Has("tunnel_error", "Socks5 Proxy:Tunnel not running"));
  EXPECT_TRUE(RoutedHosts().empty());
}

TEST_F(Socks5Test, ConnectThroughTunnelRelaysBothWays) {
  testing::EchoServer origin;
  auto tunnel = UseTunnel(origin.Port());
  auto c = Dial();
  ASSERT_TRUE(WriteAll(*c, Raw(Socks5Connect(0x03, DomainAddr("Example.COM"), 8443))));
  // 12 bytes: the 2-byte method selection plus the 10-byte success reply.
  EXPECT_EQ(ReadN(*c, 12), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(WriteAll(*c, AsBytes("ping")));
  EXPECT_EQ(testing::AsText(ReadN(*c, 4)), "ping");
  c->Close();
  ASSERT_EQ(tunnel->Targets().size(), 1u);
  EXPECT_EQ(tunnel->Targets()[0].host, "Example.COM");  // as sent, no case change
  EXPECT_EQ(tunnel->Targets()[0].port, 8443u);
}

TEST_F(Socks5Test, OnlyUpperCaseDirectGoesDirect) {
  testing::EchoServer origin;
  auto tunnel = UseTunnel(origin.Port());
  // None of these three matches "DIRECT" exactly, so each CONNECT goes through the tunnel, giving
  // three targets.
  for (const char* adapter : {"direct", "Direct", "PROXY"}) {
    SetAdapter(adapter);
    auto c = Dial();
    ASSERT_TRUE(WriteAll(*c, Raw(Socks5Connect(0x01, kLoopback, origin.Port()))));
    EXPECT_EQ(ReadN(*c, 12).size(), 12u);
    c->Close();
  }
  EXPECT_EQ(tunnel->Targets().size(), 3u);
  EXPECT_TRUE(events->Has("debug",
                          "Socks5 Proxy:Route rule: 127.0.0.1 adapter: direct "
                          "matchedRule: Type=Test, Payload=, Adapter=direct"));

  SetAdapter("DIRECT");
  auto c = Dial();
  ASSERT_TRUE(WriteAll(*c, Raw(Socks5Connect(0x01, kLoopback, origin.Port()))));
  EXPECT_EQ(ReadN(*c, 12), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(WriteAll(*c, AsBytes("direct bytes")));
  EXPECT_EQ(testing::AsText(ReadN(*c, 12)), "direct bytes");
  c->Close();
  // The DIRECT connect relays through the echo server without adding a tunnel target.
  EXPECT_EQ(tunnel->Targets().size(), 3u);  // not through the tunnel
}

TEST_F(Socks5Test, FailedDirectDialIsRefusedOnce) {
  UseTunnel(1);
  SetAdapter("DIRECT");
  std::uint16_t closed_port;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    closed_port = (*l)->Port();
  }
  // Only six bytes come back: one refusal and no second reply after it.
  EXPECT_EQ(Exchange(Socks5Connect(0x01, kLoopback, closed_port)),
            (Bytes{0x05, 0x00, 0x05, 0x05, 0x00, 0x01}));
  EXPECT_TRUE(events->HasPrefix("direct_error", "Socks5 Proxy:Failed to handle direct: dial tcp"));
  EXPECT_FALSE(events->HasPrefix("proxy_error", "Socks5 Proxy:Failed to handle proxy"));
}

TEST_F(Socks5Test, DirectRelayEndsWhenClientStopsSending) {
  testing::EchoServer origin;
  UseTunnel(1);
  SetAdapter("DIRECT");
  auto c = Dial();
  ASSERT_TRUE(WriteAll(*c, Raw(Socks5Connect(0x01, kLoopback, origin.Port()))));
  ASSERT_EQ(ReadN(*c, 12).size(), 12u);
  ASSERT_TRUE(WriteAll(*c, AsBytes("last words")));
  // Half-closes the client. ReadAll ends only when EOF arrives, which requires the relay to pass
  // the close to the echo server and the echo server's close back.
  ASSERT_TRUE(c->CloseWrite());
  // The client's end reaches the target, and the target's answer and end reach the client:
  // nothing is cut off and nothing stays half open.
  Bytes rest = ReadAll(*c);
  EXPECT_EQ(testing::AsText(rest), "last words");
  c->Close();
}

TEST_F(Socks5Test, FakeAddressMapsBackToTheName) {
  testing::EchoServer origin;
  // The tunnel refuses, so each Exchange ends right after the refusal while its target is still
  // recorded.
  auto tunnel = UseTunnel(origin.Port(), /*refuse=*/true);
  auto dns = fakedns::NewFakeDNSServer();
  ASSERT_TRUE(dns->Start());
  auto ip = dns->getOrAssignIP("mapped.example");
  ASSERT_TRUE(ip);
  Exchange(Socks5Connect(0x01, Bytes(ip->begin(), ip->end()), 443));
  Exchange(Socks5Connect(0x01, {198, 18, 3, 231}, 443));  // never handed out
  dns->Close();
  auto targets = tunnel->Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].type, protocol::AddressType::DOMAIN);
  EXPECT_EQ(targets[0].host, "mapped.example");
  EXPECT_EQ(targets[1].type, protocol::AddressType::IPV4);
  EXPECT_EQ(targets[1].host, "198.18.3.231");
  EXPECT_TRUE(
      events->Has("debug", "use fake dns:ip" + fakedns::IPv4Text(*ip) + " domainmapped.example"));
  // The route saw the mapped name, so the fake-DNS mapping runs before Route.
  EXPECT_EQ(RoutedHosts().front(), "mapped.example");
}

TEST_F(Socks5Test, UdpAssociateAnnouncesTheRelayAndHoldsUntilClosed) {
  UseTunnel(1);
  fakedns::SetFakeDNSPort(50000);
  auto c = Dial();
  ASSERT_TRUE(WriteAll(*c, Raw({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})));
  // 0xC3 0x50 is 195 * 256 + 80 = 50000, the port set above.
  EXPECT_EQ(ReadN(*c, 12),
            (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0xC3, 0x50}));
  ASSERT_TRUE(WriteAll(*c, AsBytes("ignored")));
  // While the client holds the connection, the proxy keeps draining it and the end event has not
  // been raised.
  EXPECT_FALSE(events->Has("debug", "Socks5 Proxy:UDP control channel closed"));
  c->Close();
  EXPECT_TRUE(
      WaitFor([&] { return events->Has("debug", "Socks5 Proxy:UDP control channel closed"); },
              std::chrono::seconds(10)));
}

// The 65th tunnelled relay waits 5 s for a slot and is refused then.
TEST_F(Socks5Test, SixtyFifthTunnelledConnectIsRefused) {
  testing::EchoServer origin;
  UseTunnel(origin.Port());
  std::vector<std::shared_ptr<TcpConn>> held;
  // Each held connection keeps its relay running, and with it one limiter slot, filling all 64.
  for (int i = 0; i < 64; ++i) {
    auto c = Dial();
    ASSERT_TRUE(WriteAll(*c, Raw(Socks5Connect(0x01, kLoopback, origin.Port()))));
    ASSERT_EQ(ReadN(*c, 12).size(), 12u) << i;
    held.push_back(c);
  }
  EXPECT_EQ(limiter.InUse(), 64);
  const Clock::time_point start = limiter_clock->Now();
  Bytes reply;
  std::thread sixty_fifth([&] { reply = Exchange(Socks5Connect(0x01, kLoopback, origin.Port())); });
  // Waits until the 65th request is blocked in Acquire on the fake clock, whose deadline must be
  // start plus kLimiterWait.
  ASSERT_TRUE(limiter_clock->WaitForWaiters(1, std::chrono::seconds(10)));
  EXPECT_EQ(limiter_clock->LastUntil(), start + std::chrono::seconds(5));
  EXPECT_EQ(limiter.Refusals(), 0);
  // Moving the clock past the deadline makes Acquire fail, and the proxy answers kGeneralFailure.
  limiter_clock->Advance(std::chrono::seconds(5));
  sixty_fifth.join();
  EXPECT_EQ(reply, (Bytes{0x05, 0x00, 0x05, 0x01, 0x00, 0x01}));
  EXPECT_TRUE(events->Has("tunnel_error", "Socks5 Proxy:Tunnel connection limit exceeded"));
  EXPECT_EQ(limiter.Refusals(), 1);
  // Closing the clients ends their relays, and each SlotGuard gives its slot back.
  for (auto& c : held) c->Close();
  EXPECT_TRUE(WaitFor([&] { return limiter.InUse() == 0; }, std::chrono::seconds(10)))
      << limiter.InUse();
}

TEST_F(Socks5Test, ListenerOnATakenAddressIsNotUp) {
  ProxyOptions options;
  // Reusing the fixture's own port makes the second listen fail, while the first proxy keeps
  // listening.
  options.port = proxy->Port();  // held by the fixture's listener
  auto second = std::make_shared<LocalProxy>(options);
  EXPECT_FALSE(second->Start());
  EXPECT_FALSE(second->Listening());
  EXPECT_TRUE(events->HasPrefix("proxy_error", "Failed to listen: "));
  EXPECT_TRUE(proxy->Listening());
}

TEST(ConnReaderTest, HandsBackBufferedBytesWithoutJoiningThem) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = DialTcp("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  auto server = (*listener)->Accept();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(WriteAll(**client, AsBytes("cd")));
  ConnReader reader(*server, {std::byte{'a'}, std::byte{'b'}});
  std::array<std::byte, 8> buf;
  // A one-byte read takes only 'a' from the handed-back bytes.
  auto r = reader.Read(std::span(buf).first(1));
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(buf[0], std::byte{'a'});
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 1u);  // the rest of the buffer alone, not joined with fresh bytes
  EXPECT_EQ(buf[0], std::byte{'b'});
  // Gives the client's "cd" time to arrive, so that one read returns both bytes from the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = reader.Read(buf);
  EXPECT_EQ(r.count, 2u);
}

TEST(TunnelLimiterTest, SlotsAndCounters) {
  TunnelLimiter limiter(2);
  // Two slots fill the limit of 2. The third Acquire gives up after 10 ms with the limiter's error
  // text.
  EXPECT_TRUE(limiter.Acquire(std::chrono::milliseconds(10)));
  EXPECT_TRUE(limiter.Acquire(std::chrono::milliseconds(10)));
  auto refused = limiter.Acquire(std::chrono::milliseconds(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connection limit exceeded");
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    limiter.Release();
  });
  // Succeeds once the other thread releases a slot about 20 ms later. That makes four attempts,
  // one refusal and two slots in use.
  EXPECT_TRUE(limiter.Acquire(std::chrono::seconds(5)));
  releaser.join();
  EXPECT_EQ(limiter.InUse(), 2);
  EXPECT_EQ(limiter.Attempts(), 4);
  EXPECT_EQ(limiter.Refusals(), 1);
  // The default shared limit of 64 is the count the sixty-fifth-connect test fills.
  EXPECT_EQ(tunnelLimiter().Limit(), 64);
}

TEST(DialTextTest, BracketsIPv6) {
  EXPECT_EQ(DialText("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(DialText("example.com", 80), "example.com:80");
}

}  // namespace
}  // namespace tunnelcore::proxy

namespace tunnelcore::proxy {
namespace {

// The core's listener: a foreign holder of the address leaves it down, and says so.
TEST(StartProxyTest, ListenerUpTellsWhetherTheCoreListens) {
  auto events = std::make_shared<testing::EventRecorder>();
  // Registers the recorder so StartProxy's events can be checked, and unregisters it with nullptr
  // at the end.
  event::RegisterListener(events);
  auto foreign = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(foreign);
  ProxyOptions taken;
  taken.port = (*foreign)->Port();
  // The foreign listener holds the port, so Start fails and the core slot stays empty.
  StartProxy(taken);
  EXPECT_FALSE(ListenerUp());
  EXPECT_TRUE(events->Has("debug", "Start Proxy"));
  EXPECT_TRUE(events->HasPrefix("proxy_error", "Failed to listen: listen tcp 127.0.0.1:"));

  ProxyOptions free_port;
  free_port.port = 0;
  StartProxy(free_port);
  EXPECT_TRUE(ListenerUp());
  // This Start fails at listen and never reaches the slot, so the running proxy stays installed.
  StartProxy(taken);  // a later failure does not take the running listener down
  EXPECT_TRUE(ListenerUp());
  StopProxy();
  EXPECT_FALSE(ListenerUp());
  event::RegisterListener(nullptr);
}

}  // namespace
}  // namespace tunnelcore::proxy
