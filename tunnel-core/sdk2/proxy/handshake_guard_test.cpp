#include "sdk2/proxy/handshake_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk2/proxy/http_proxy.h"
#include "sdk2/proxy/proxy.h"
#include "testing/proxy_fixture.h"
#include "testing/wait_for.h"

namespace tunnelcore::proxy {
namespace {

using std::chrono::seconds;
using testing::Bytes;
using testing::Raw;
using testing::ReadAll;
using testing::ReadN;

using testing_fixtures::WaitFor;
constexpr auto kWaitLimit = seconds(20);

// A clock the test moves by hand.
class ManualClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::now().time_since_epoch().count()};
};

std::string HttpConnect(std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

class RequestHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOpenFileLimit();
    ProxyOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.limiter = NewTunnelLimiter(64);
    options.now = [clock = clock_] { return clock->Now(); };
    // Direct, so the relays are not bounded by the tunnel's limiter of 64.
    options.route = [](const std::string&) {
      return RouteDecision{"DIRECT", "Type=Test, Payload=, Adapter=DIRECT", true};
    };
    proxy_ = std::make_shared<LocalProxy>(options);
    ASSERT_TRUE(proxy_->Start());
    tunnel_ = std::make_shared<testing::LoopbackTunnel>(echo_.Port());
    tunnel::SetGlobalTunnel(tunnel_);
  }
  void TearDown() override {
    proxy_->Close();
    tunnel::SetGlobalTunnel(nullptr);
  }
  std::shared_ptr<TcpConn> Dial() {
    auto c = DialTcp("127.0.0.1", proxy_->Port(), seconds(5));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  // A SOCKS5 CONNECT to the echo server, answered with success.
  std::shared_ptr<TcpConn> Socks5Relay() {
    auto c = Dial();
    EXPECT_TRUE(WriteAll(*c, Raw(testing::Socks5ConnectLoopback(echo_.Port()))));
    const Bytes answer = ReadN(*c, 12);
    EXPECT_EQ(answer, (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    return c;
  }
  void ExpectEchoes(Conn& c, const std::string& text) {
    ASSERT_TRUE(WriteAll(c, AsBytes(text)));
    EXPECT_EQ(testing::AsText(ReadN(c, text.size())), text);
  }
  // A new SOCKS5 CONNECT and a new HTTP CONNECT are answered and relay.
  void ExpectNewRequestsAnswered() {
    auto fresh = Socks5Relay();
    ExpectEchoes(*fresh, "socks5 answered");
    auto http = Dial();
    ASSERT_TRUE(WriteAll(*http, AsBytes(HttpConnect(echo_.Port()))));
    EXPECT_EQ(testing::AsText(ReadN(*http, kHttpOk.size())), kHttpOk);
    ExpectEchoes(*http, "http answered");
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  testing::EchoServer echo_;
  std::shared_ptr<testing::LoopbackTunnel> tunnel_;
  std::shared_ptr<LocalProxy> proxy_;
};

// Silent connections beyond the pool's 500 workers and established relays beyond them too: a new
// SOCKS5 CONNECT and an HTTP CONNECT are still answered.
TEST_F(RequestHeadTest, IdleConnectionsAndRelaysLeaveTheWorkersFree) {
  constexpr std::size_t kIdle = 600;
  constexpr std::size_t kRelays = 520;
  std::vector<std::shared_ptr<TcpConn>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(Dial());
  ASSERT_TRUE(WaitFor([&] { return proxy_->PendingRequestHeads() == kIdle; }, kWaitLimit))
      << proxy_->PendingRequestHeads();
  std::vector<std::shared_ptr<TcpConn>> relays;
  for (std::size_t i = 0; i < kRelays; ++i) relays.push_back(Socks5Relay());
  ExpectEchoes(*relays.front(), "first");
  ExpectEchoes(*relays.back(), "last");
  EXPECT_LT(pool::Pool().Running(), 20u);

  ExpectNewRequestsAnswered();
  for (auto& c : relays) c->Close();
  for (auto& c : idle) c->Close();
}

// Connections that stopped halfway through their request, of the three kinds a client leaves
// behind (the SOCKS5 version byte, a greeting without its request, part of an HTTP request
// head), beyond the pool's 500 workers: they wait in the guard's poll loop, holding no worker,
// and a new SOCKS5 CONNECT and HTTP CONNECT are answered.
TEST_F(RequestHeadTest, HalfSentRequestsLeaveTheWorkersFree) {
  constexpr std::size_t kEach = 200;
  std::vector<std::shared_ptr<TcpConn>> held;
  for (std::size_t i = 0; i < kEach; ++i) {
    auto version_only = Dial();
    ASSERT_TRUE(WriteAll(*version_only, Raw(Bytes{0x05})));
    held.push_back(std::move(version_only));
    auto greeted = Dial();
    ASSERT_TRUE(WriteAll(*greeted, Raw(Bytes{0x05, 0x01, 0x00})));
    ASSERT_EQ(ReadN(*greeted, 2), (Bytes{0x05, 0x00}));
    held.push_back(std::move(greeted));
    auto half_http = Dial();
    ASSERT_TRUE(WriteAll(*half_http, AsBytes("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 12")));
    held.push_back(std::move(half_http));
  }
  ASSERT_TRUE(WaitFor([&] { return proxy_->PendingRequestHeads() == held.size(); }, kWaitLimit))
      << proxy_->PendingRequestHeads();
  EXPECT_LT(pool::Pool().Running(), 20u);

  ExpectNewRequestsAnswered();
  EXPECT_LT(pool::Pool().Running(), 20u);
  for (auto& c : held) c->Close();
  EXPECT_TRUE(WaitFor([&] { return proxy_->PendingRequestHeads() == 0; }, kWaitLimit));
}

// However the request is cut into reads, and also when it is longer than what the guard
// collects, the handler gets it whole and in order.
TEST_F(RequestHeadTest, RequestsArriveWholeHoweverTheyAreCut) {
  // SOCKS5: the greeting alone, then the request one byte at a time.
  auto socks = Dial();
  ASSERT_TRUE(WriteAll(*socks, Raw(Bytes{0x05, 0x01, 0x00})));
  ASSERT_EQ(ReadN(*socks, 2), (Bytes{0x05, 0x00}));
  const Bytes request = testing::Socks5ConnectLoopback(echo_.Port());
  for (std::size_t i = 3; i < request.size(); ++i) {
    ASSERT_TRUE(WriteAll(*socks, Raw(Bytes{request[i]})));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ReadN(*socks, 10), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  ExpectEchoes(*socks, "socks5 in pieces");

  // HTTP: a head of twice what the guard collects, with the first relayed bytes behind it.
  const std::string padding(2 * HandshakeGuard::kMaxCollected, 'x');
  std::string head = HttpConnect(echo_.Port());
  head.insert(head.size() - 2, "X-Padding: " + padding + "\r\n");
  auto http = Dial();
  ASSERT_TRUE(WriteAll(*http, AsBytes(head + "early")));
  EXPECT_EQ(testing::AsText(ReadN(*http, kHttpOk.size())), kHttpOk);
  EXPECT_EQ(testing::AsText(ReadN(*http, 5)), "early");
  ExpectEchoes(*http, "long head");
}

// The limit counts from the accept, by the injected clock: a silent connection and one that
// stopped in the middle of its request are closed once it has passed; a relay whose request was
// complete goes on.
TEST_F(RequestHeadTest, RequestHeadsNotCompleteWithinTheLimitAreClosed) {
  auto relay = Socks5Relay();
  auto silent = Dial();
  auto half_socks = Dial();
  ASSERT_TRUE(WriteAll(*half_socks, Raw(Bytes{0x05, 0x01, 0x00, 0x05, 0x01})));
  EXPECT_EQ(ReadN(*half_socks, 2), (Bytes{0x05, 0x00}));
  auto half_http = Dial();
  ASSERT_TRUE(WriteAll(*half_http, AsBytes("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127")));
  ASSERT_TRUE(WaitFor([&] { return proxy_->PendingRequestHeads() == 3; }, kWaitLimit))
      << proxy_->PendingRequestHeads();

  clock_->Advance(seconds(29));
  ExpectEchoes(*relay, "within the limit");
  EXPECT_EQ(proxy_->PendingRequestHeads(), 3u);

  clock_->Advance(seconds(2));
  for (auto* c : {&silent, &half_socks, &half_http}) EXPECT_TRUE(ReadAll(**c).empty());
  EXPECT_TRUE(WaitFor([&] { return proxy_->PendingRequestHeads() == 0; }, kWaitLimit));
  ExpectEchoes(*relay, "the relay goes on");
}

}  // namespace
}  // namespace tunnelcore::proxy
