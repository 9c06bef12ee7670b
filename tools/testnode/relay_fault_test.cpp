// Relays through the local proxy's SOCKS5 side and a real tunnel (QUIC and wss) to the test node,
// when the node dies in the middle, ends in order, or the application resets: a transfer cut
// short always ends in a reset, a whole one always in an orderly end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "pkg/tcp.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/socks5_request.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/manual_reconnect_clock.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "testing/wait_for.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::Error;
using tunnelcore::IoResult;
using tunnelcore::TcpConn;
using tunnelcore::TcpListener;

constexpr std::size_t kBeforeKill = 1 << 20;
constexpr std::size_t kWhole = 4 << 20;

using testing_fixtures::WaitFor;
// Far above the normal time (milliseconds): under a sanitizer on a loaded machine a reconnection
// (handshake, authentication, the node's answer) can take many seconds, and only a failing run
// waits this long.
constexpr auto kFaultWaitLimit = 60s;

// A loopback target that runs `serve` on each connection it accepts.
class Target {
 public:
  using Serve = std::function<void(TcpConn&)>;
  explicit Target(Serve serve) : serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        conns_.push_back(*conn);
        workers_.emplace_back([this, c = *conn] {
          serve_(*c);
          c->Close();
        });
      }
    });
  }
  // Ends what still runs: a relay the node abandoned may leave a target writing for ever.
  ~Target() {
    listener_->Close();
    thread_.join();
    for (auto& c : conns_) c->Close();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<TcpListener> listener_ = TcpListener::Listen("127.0.0.1", 0).value();
  Serve serve_;
  std::thread thread_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

// Sends until the connection fails; the failure.
Error Flood(TcpConn& c) {
  std::vector<std::byte> chunk(64 * 1024, std::byte{0x5A});
  for (;;) {
    if (auto st = tunnelcore::WriteAll(c, chunk); !st) return st.error();
  }
}

// Reads until the connection ends, counting.
void Sink(TcpConn& c, std::atomic<std::size_t>& got) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = c.Read(buf);
    got += r.count;
    if (r.error) return;
  }
}

// How the local application's connection ended: the bytes it read and the error of the last read.
struct Outcome {
  std::size_t bytes = 0;
  std::optional<Error> end;
  bool Reset() const { return end && end->Is(Error::Kind::kReset); }
  bool Orderly() const { return end && end->IsEndOfData(); }
};

Outcome ReadToEnd(TcpConn& c, const std::function<void(std::size_t)>& progress = nullptr) {
  Outcome out;
  c.SetReadDeadline(Clock::now() + 60s);
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = c.Read(buf);
    out.bytes += r.count;
    if (progress) progress(out.bytes);
    if (r.error) {
      out.end = r.error;
      return out;
    }
  }
}

enum class Kind { kQuic, kWss };

class RelayFaultTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    tunnelcore::proxy::ProxyOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.limiter = tunnelcore::proxy::NewTunnelLimiter(64);
    proxy_ = std::make_shared<tunnelcore::proxy::LocalProxy>(options);
    ASSERT_TRUE(proxy_->Start());
    if (GetParam() == Kind::kQuic) {
      quic_node_ = QuicTunnelNode::Start({}).value();
      auto config = tunnelcore::tunnel::DefaultQuicTunnelV2Config();
      config.Server = quic_node_->Server();
      config.Token = "test-token";
      tunnelcore::tunnel::QuicTunnelV2Options o;
      o.manager.extra_root_pems = {QuicTunnelNode::CaPem()};
      o.manager.clock = clock_;
      o.manager.handshake_timeout = kFaultWaitLimit;
      o.manager.auth_timeout = kFaultWaitLimit;
      o.connect_response_timeout = kFaultWaitLimit;
      auto t = tunnelcore::tunnel::NewQuicTunnelV2(config, o);
      ASSERT_TRUE(t->Start());
      quic_tunnel_ = t;
      tunnelcore::tunnel::SetGlobalTunnel(t);
    } else {
      WsNodeOptions opts;
      opts.tls = true;
      ws_node_ = WsNode::Start(opts).value();
      tunnelcore::tunnel::WssTunnelOptions o;
      o.extra_root_pems = {WsNode::CaPem()};
      tunnelcore::tunnel::SetGlobalTunnel(
          tunnelcore::tunnel::NewWssTunnel(ws_node_->Url(), "test-token", o).value());
    }
  }
  void TearDown() override {
    proxy_->Close();
    tunnelcore::tunnel::TunnelStop();
    tunnelcore::tunnel::SetGlobalTunnel(nullptr);
  }

  // A SOCKS5 CONNECT to 127.0.0.1:port through the proxy, answered with success.
  std::shared_ptr<TcpConn> Connect(std::uint16_t port) {
    auto c = tunnelcore::DialTcp("127.0.0.1", proxy_->Port(), 5s);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    const auto request = tunnelcore::proxy::testing::Socks5ConnectLoopback(port);
    EXPECT_TRUE(tunnelcore::WriteAll(**c, std::as_bytes(std::span(request))));
    std::array<std::byte, 12> reply{};
    (*c)->SetReadDeadline(Clock::now() + kFaultWaitLimit);
    EXPECT_TRUE(tunnelcore::ReadFull(**c, reply))
        << "no SOCKS5 reply within " << kFaultWaitLimit.count() << " s";
    EXPECT_EQ(reply[1], std::byte{0x00}) << "SOCKS5 reply code";
    return *c;
  }

  void KillNode() {
    if (quic_node_) {
      quic_node_->Kill();
    } else {
      ws_node_->Kill();
    }
  }
  // After a kill the next relay must work again (the QUIC tunnel reconnects, spaced by its
  // clock, which the test moves on).
  void ExpectNextRelayWorks() {
    if (quic_tunnel_) {
      ASSERT_TRUE(WaitFor([&] { return !quic_tunnel_->connMgr().Connected(); }, kFaultWaitLimit));
      clock_->Advance(3s);
    }
    Target fixed([](TcpConn& c) {
      (void)tunnelcore::WriteAll(c, std::vector<std::byte>(kWhole, std::byte{1}));
    });
    auto c = Connect(fixed.Port());
    ASSERT_TRUE(c);
    const Outcome o = ReadToEnd(*c);
    EXPECT_EQ(o.bytes, kWhole);
    EXPECT_TRUE(o.Orderly()) << (o.end ? o.end->Text() : "no end");
  }
  // The node saw the stream end by failure, not by FIN.
  bool NodeSawReset() {
    if (quic_node_) {
      return WaitFor([&] { return quic_node_->Stats().quic.streams_reset_by_client >= 1; },
                     kFaultWaitLimit);
    }
    return WaitFor(
        [&] {
          for (const auto& s : ws_node_->Seen()) {
            if (s.client_close_code == tunnelcore::websocket::kCloseInternalError) return true;
          }
          return false;
        },
        kFaultWaitLimit);
  }

  std::shared_ptr<tunnelcore::tunnel::ManualReconnectClock> clock_ =
      std::make_shared<tunnelcore::tunnel::ManualReconnectClock>();
  std::shared_ptr<tunnelcore::proxy::LocalProxy> proxy_;
  std::unique_ptr<QuicTunnelNode> quic_node_;
  std::shared_ptr<tunnelcore::tunnel::QuicTunnelV2> quic_tunnel_;
  std::unique_ptr<WsNode> ws_node_;
};

TEST_P(RelayFaultTest, NodeKilledMidDownloadResetsTheApplication) {
  Target endless([](TcpConn& t) { Flood(t); });
  auto c = Connect(endless.Port());
  ASSERT_TRUE(c);
  bool killed = false;
  const Outcome o = ReadToEnd(*c, [&](std::size_t n) {
    if (!killed && n >= kBeforeKill) {
      killed = true;
      KillNode();
    }
  });
  EXPECT_TRUE(killed);
  EXPECT_TRUE(o.Reset()) << (o.end ? o.end->Text() : "no end") << " after " << o.bytes;
  ExpectNextRelayWorks();
}

TEST_P(RelayFaultTest, NodeKilledMidUploadResetsTheApplication) {
  std::atomic<std::size_t> received{0};
  Target sink([&](TcpConn& t) { Sink(t, received); });
  auto c = Connect(sink.Port());
  ASSERT_TRUE(c);
  std::optional<Error> upload_end;
  std::thread uploader([&] { upload_end = Flood(*c); });
  ASSERT_TRUE(WaitFor([&] { return received.load() >= kBeforeKill; }, kFaultWaitLimit));
  KillNode();
  const Outcome o = ReadToEnd(*c);
  uploader.join();
  // The reset reaches whichever call comes first: the uploader's write takes it (the kernel
  // reports it once), and a read after it sees the closed socket.
  EXPECT_TRUE(o.Reset() || upload_end->Is(Error::Kind::kReset))
      << (o.end ? o.end->Text() : "no end") << " / " << upload_end->Text();
  ExpectNextRelayWorks();
}

TEST_P(RelayFaultTest, ANodeEndingInOrderGivesAnOrderlyEndWithEveryByte) {
  Target fixed([](TcpConn& t) {
    (void)tunnelcore::WriteAll(t, std::vector<std::byte>(kWhole, std::byte{7}));
  });
  for (int i = 0; i < 3; ++i) {
    auto c = Connect(fixed.Port());
    ASSERT_TRUE(c);
    const Outcome o = ReadToEnd(*c);
    EXPECT_EQ(o.bytes, kWhole);
    EXPECT_TRUE(o.Orderly()) << (o.end ? o.end->Text() : "no end");
  }
}

TEST_P(RelayFaultTest, AnApplicationResetResetsTheTunnelStream) {
  Target endless([](TcpConn& t) { Flood(t); });
  auto c = Connect(endless.Port());
  ASSERT_TRUE(c);
  std::vector<std::byte> buf(64 * 1024);
  ASSERT_TRUE(c->Read(buf).ok());
  c->Abort();
  EXPECT_TRUE(NodeSawReset());
}

INSTANTIATE_TEST_SUITE_P(Tunnels, RelayFaultTest, ::testing::Values(Kind::kQuic, Kind::kWss),
                         [](const auto& info) {
                           return std::string(info.param == Kind::kQuic ? "Quic" : "Wss");
                         });

}  // namespace
}  // namespace testnode
