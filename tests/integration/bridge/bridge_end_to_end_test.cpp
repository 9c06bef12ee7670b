// The C interface end to end: the core started as a host starts it, a tunnel to the test node,
// real HTTP downloads through the local proxy, speeds, a rule that sends one host direct, and the
// events as the host's C callback sees them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "cbridge/bridge.h"
#include "pkg/tcp.h"
#include "quic/datagram_socket.h"
#include "sdk2/core_services.h"
#include "sdk2/proxy/testing/http_origin.h"
#include "sdk2/sdk2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace tunnelcore::cbridge {
namespace {

using namespace std::chrono_literals;

struct Event {
  std::string type;
  std::string data;
  std::thread::id thread;
};

// What the host's callback saw. The callback runs under the bus lock on core threads, so it only
// copies the texts and wakes the test.
class Events {
 public:
  // Never destroyed: the core is never closed, and its threads may still call back while the
  // process ends.
  static Events& Get() {
    static Events* events = new Events;
    return *events;
  }
  void Add(const char* type, const char* data) {
    std::lock_guard lock(mu_);
    events_.push_back({type, data, std::this_thread::get_id()});
    cv_.notify_all();
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Waits for an event of `type` whose data passes `accept`, and takes the events up to it.
  template <typename Accept>
  std::optional<Event> WaitFor(const std::string& type, Accept accept) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, 10s, [&] {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].type == type && accept(events_[i].data)) {
          found = events_[i];
          events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

void OnCoreEvent(char* type, char* data) { Events::Get().Add(type, data); }

std::vector<Event> Without(std::vector<Event> events, std::initializer_list<std::string> types) {
  std::erase_if(events, [&](const Event& e) {
    for (const auto& t : types) {
      if (e.type == t) return true;
    }
    return false;
  });
  return events;
}

bool Has(const std::vector<Event>& events, const std::string& type, const std::string& data) {
  for (const auto& e : events) {
    if (e.type == type && e.data == data) return true;
  }
  return false;
}

// Ticks come when the test releases one, not every 2 s; a stopped ticker still ends at once.
// The ticker's time moves only with the ticks, so however slow the run, no tick is late and none
// is added to catch up.
std::counting_semaphore<> ticks{0};
std::atomic<Clock::rep> tick_time{Clock::now().time_since_epoch().count()};

bool TestTickWait(const Signal& stop, Clock::time_point until) {
  for (;;) {
    if (stop.WaitFor(2ms)) return true;
    if (ticks.try_acquire()) {
      tick_time.store(until.time_since_epoch().count());
      return false;
    }
  }
}

Clock::time_point TestTickNow() { return Clock::time_point(Clock::duration(tick_time.load())); }

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Download {
  CURLcode code;
  long status = 0;
  std::string body;
};

// One GET through the local proxy; `proxy` is a curl proxy URL ("socks5h://..." hands the name
// to the proxy unresolved, "http://..." sends the request in absolute form).
Download Get(const std::string& proxy, const std::string& url) {
  Download out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // the environment's exceptions must not apply
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

// A body in which a shifted or truncated copy shows.
std::string Body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

constexpr std::size_t kBodyBytes = 512 << 10;

// A loopback port nobody serves, for the scheme's transport.
std::uint16_t DeadPort(const std::string& scheme) {
  if (scheme == "quic") return (*quic::UdpSocket::Bind("127.0.0.1", 0))->LocalAddr().Port();
  return (*TcpListener::Listen("127.0.0.1", 0))->Port();
}

// A host as far as the C interface goes: the callback set, the core started once per process on a
// free port, and ticks in the test's hands.
class BridgeEndToEndTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    static std::once_flag once;
    std::call_once(once, [] {
      sdk2::SetLocalProxyPortForTesting(0);
      sdk2::SetSpeedTickerWaitForTesting(TestTickWait, TestTickNow);
      SetEventCallback(OnCoreEvent);
      Init();
      init_events_ = Events::Get().Take();
    });
  }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    port_ = sdk2::LocalProxyPort();
    ASSERT_NE(port_, 0);
    // Init brought both services up without a failure event.
    EXPECT_TRUE(Has(init_events_, "debug", "Start Proxy"));
    for (const auto& e : init_events_) EXPECT_NE(e.type, "proxy_error") << e.data;
    // The real transports, trusting the test CA, with the pause between servers counted. The dead
    // first server is a handshake that never ends; 2 s show it and leave a live handshake room
    // under the sanitizers.
    tunnel::TunnelFactory factory =
        tunnel::RealTunnelFactory({.extra_root_pems = {testnode::QuicTunnelNode::CaPem()},
                                   .quic_handshake_timeout = std::chrono::seconds(2)});
    factory.sleep = [this](std::chrono::milliseconds) { ++pauses_; };
    previous_ = tunnel::ReplaceDefaultTunnelFactory(std::move(factory));
    Events::Get().Take();
  }
  void TearDown() override {
    StopTunnel();
    DisableRule();
    tunnel::ReplaceDefaultTunnelFactory(previous_);
  }

  // The node's address as the server list names it, and how many tunnelled connections it saw.
  struct Node {
    std::unique_ptr<testnode::WsNode> ws;
    std::unique_ptr<testnode::QuicTunnelNode> quic;
    std::string host;
    std::function<std::size_t()> streams;
  };
  Node StartNode() {
    Node node;
    if (GetParam() == "quic") {
      auto quic = testnode::QuicTunnelNode::Start({});
      EXPECT_TRUE(quic.has_value());
      if (!quic) return node;
      node.quic = std::move(*quic);
      node.host = node.quic->Server();
      node.streams = [q = node.quic.get()] { return q->Stats().relays_opened; };
      return node;
    }
    testnode::WsNodeOptions options;
    options.tls = true;
    auto ws = testnode::WsNode::Start(options);
    EXPECT_TRUE(ws.has_value());
    if (!ws) return node;
    node.ws = std::move(*ws);
    node.host = "127.0.0.1:" + std::to_string(node.ws->Port());
    node.streams = [ws = node.ws.get()] {
      std::size_t n = 0;
      for (const auto& seen : ws->Seen()) n += seen.connect_address.has_value();
      return n;
    };
    return node;
  }

  // With no tunnel the proxy refuses the request and says why.
  void ExpectRefusedWithoutTunnel(const std::string& url) {
    Download refused = Get(Socks(), url);
    EXPECT_NE(refused.code, CURLE_OK);
    EXPECT_TRUE(Events::Get()
                    .WaitFor("tunnel_error",
                             [](const std::string& d) {
                               return d.find("Tunnel not running") != std::string::npos;
                             })
                    .has_value());
  }

  std::string Socks() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }
  std::string HttpProxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static inline std::vector<Event> init_events_;
  std::uint16_t port_ = 0;
  int pauses_ = 0;
  tunnel::TunnelFactory previous_;
};

TEST_P(BridgeEndToEndTest, DownloadThroughTheTunnelThenOneHostDirect) {
  const std::string body = Body(kBodyBytes);
  proxy::testing::HttpOrigin origin([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  Node node = StartNode();
  ASSERT_TRUE(node.streams);

  // A server that is down first: the list goes on to the node after one pause.
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort(GetParam()));
  std::string servers = GetParam() + "://" + dead + "," + GetParam() + "://" + node.host;
  char token[] = "test-token";
  ASSERT_EQ(StartTunnel(servers.data(), token), 0);
  // The core keeps its own copies: the WebSocket tunnel authenticates every later connection
  // with the token, the QUIC tunnel every reconnection.
  std::memset(token, 'x', sizeof token - 1);
  servers.assign(servers.size(), 'x');

  // The start's events came on this thread before StartTunnel returned; background work of
  // earlier connections may still announce itself from core threads meanwhile.
  std::vector<Event> started;
  for (auto& e : Without(Events::Get().Take(), {"speed_upload", "speed_download"})) {
    if (e.thread == std::this_thread::get_id()) started.push_back(std::move(e));
  }
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().type, "debug");
  EXPECT_EQ(started.front().data, "Init Api");
  std::vector<std::pair<std::string, std::string>> manager;
  for (const auto& e : started) {
    if (e.type == "tunnel_conned_failed" || e.type == "tunnel_retry" ||
        e.type == "tunnel_conned_success") {
      manager.emplace_back(e.type, e.data);
    }
  }
  ASSERT_EQ(manager.size(), 3u);
  EXPECT_EQ(manager[0].first, "tunnel_conned_failed");
  EXPECT_TRUE(manager[0].second.starts_with(dead + ",")) << manager[0].second;
  EXPECT_EQ(manager[1],
            std::make_pair(std::string("tunnel_retry"), std::string("Start Tunnel Failed, Retry")));
  EXPECT_EQ(manager[2], std::make_pair(std::string("tunnel_conned_success"), node.host));
  EXPECT_TRUE(Has(started, "debug", "Start Tunnel Success"));
  EXPECT_TRUE(Has(started, "tunnel_connected",
                  GetParam() == "quic" ? "QUIC V2 tunnel started successfully"
                                       : "wss tunnel connected successfully"));
  EXPECT_EQ(pauses_, 1);

  const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/file";
  // Through both faces of the local proxy, each into the tunnel.
  for (const auto& proxy : {Socks(), HttpProxy()}) {
    const std::size_t before = node.streams();
    Download got = Get(proxy, target);
    ASSERT_EQ(got.code, CURLE_OK) << proxy << ": " << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == body) << proxy << ": " << got.body.size() << " bytes";
    EXPECT_EQ(node.streams(), before + 1) << proxy;
  }

  // One tick: half of what passed since the ticker started (two bodies down), both ways.
  ticks.release();
  auto speed = Events::Get().WaitFor("speed_download", [](const std::string&) { return true; });
  ASSERT_TRUE(speed.has_value());
  EXPECT_GE(std::stoll(speed->data), static_cast<long long>(kBodyBytes));
  EXPECT_EQ(GetDownloadSpeed(), std::stoll(speed->data));
  EXPECT_GT(GetUploadSpeed(), 0);

  // "localhost" goes direct, the address still through the tunnel.
  const std::string rules = "DOMAIN,localhost,DIRECT\nMATCH,PROXY\n";
  EnableRule(const_cast<char*>(rules.data()), static_cast<int>(rules.size()));
  auto after_rule = Events::Get().Take();
  for (const auto& e : after_rule) EXPECT_NE(e.type, "rule_error") << e.data;

  const std::size_t before_direct = node.streams();
  const std::size_t origin_before = origin.Requests().size();
  Download direct = Get(Socks(), "http://localhost:" + std::to_string(origin.Port()) + "/direct");
  ASSERT_EQ(direct.code, CURLE_OK) << curl_easy_strerror(direct.code);
  EXPECT_TRUE(direct.body == body);
  EXPECT_EQ(node.streams(), before_direct);
  ASSERT_EQ(origin.Requests().size(), origin_before + 1);
  EXPECT_TRUE(origin.Requests().back().starts_with("GET /direct HTTP/1.1\r\n"));

  Download tunnelled = Get(HttpProxy(), target);
  ASSERT_EQ(tunnelled.code, CURLE_OK) << curl_easy_strerror(tunnelled.code);
  EXPECT_TRUE(tunnelled.body == body);
  EXPECT_EQ(node.streams(), before_direct + 1);

  // Stopped: the proxy refuses, and the speeds keep the last tick's values.
  const long long download_speed = GetDownloadSpeed();
  Events::Get().Take();
  StopTunnel();
  if (GetParam() == "quic") {
    // The tunnel's one connection ends with the stop, announced before StopTunnel returned.
    auto stopped = Events::Get().Take();
    auto disconnected = std::find_if(stopped.begin(), stopped.end(), [](const Event& e) {
      return e.type == "tunnel_disconnected" && e.data == "QUIC V2 tunnel disconnected";
    });
    ASSERT_NE(disconnected, stopped.end());
    EXPECT_EQ(disconnected->thread, std::this_thread::get_id());
    EXPECT_TRUE(node.quic->WaitFor(
        [](const testnode::QuicTunnelNodeStats& s) { return !s.quic.closes_received.empty(); },
        5s));
  }
  ExpectRefusedWithoutTunnel(target);
  EXPECT_EQ(GetDownloadSpeed(), download_speed);
  EXPECT_EQ(node.streams(), before_direct + 1);
}

// A stop while the start waits for the node's authentication answer: the start fails at once
// (it is not left waiting for the answer), leaves no tunnel, and the next start connects.
TEST_P(BridgeEndToEndTest, StopWhileTheAuthenticationAnswerIsAwaitedFailsTheStart) {
  if (GetParam() != "quic") {
    GTEST_SKIP() << "the WebSocket start is not cut short: it ends by its own answer limit";
  }
  Node node = StartNode();
  ASSERT_TRUE(node.quic);
  node.quic->SetSwitches({.hold_auth = true});
  std::string servers = "quic://" + node.host;
  char token[] = "test-token";
  std::atomic<int> result{-1};
  std::thread start([&] { result = StartTunnel(servers.data(), token); });
  ASSERT_TRUE(node.quic->WaitFor(
      [](const testnode::QuicTunnelNodeStats& s) { return s.auth_held == 1; }, 20s))
      << "the start's authentication never reached the node";
  StopTunnel();
  start.join();  // the answer stays held: only the stop can end the start
  EXPECT_EQ(result.load(), 1);
  auto events = Events::Get().Take();
  auto failed = std::find_if(events.begin(), events.end(),
                             [](const Event& e) { return e.type == "tunnel_conned_failed"; });
  ASSERT_NE(failed, events.end());
  EXPECT_TRUE(failed->data.starts_with(node.host + ",")) << failed->data;
  EXPECT_FALSE(Has(events, "tunnel_conned_success", node.host));
  EXPECT_FALSE(Has(events, "tunnel_connected", "QUIC V2 tunnel started successfully"));
  ExpectRefusedWithoutTunnel("http://127.0.0.1:1/");

  // The held answer, released late, admits nothing; the next start connects and relays.
  node.quic->SetSwitches({});
  node.quic->ReleaseHeldAuth();
  Events::Get().Take();
  ASSERT_EQ(StartTunnel(servers.data(), token), 0);
  EXPECT_TRUE(Has(Events::Get().Take(), "tunnel_conned_success", node.host));
  const std::string body = Body(64 << 10);
  proxy::testing::HttpOrigin origin([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  Download got = Get(Socks(), "http://127.0.0.1:" + std::to_string(origin.Port()) + "/after");
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_TRUE(got.body == body);
}

INSTANTIATE_TEST_SUITE_P(Transports, BridgeEndToEndTest, ::testing::Values("wss", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tunnelcore::cbridge
