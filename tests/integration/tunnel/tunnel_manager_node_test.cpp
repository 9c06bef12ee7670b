// The tunnel manager against real nodes: servers tried in order, events as the host sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/tcp.h"
#include "quic/datagram_socket.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/event_recorder.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace testnode {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace tunnelcore;

using ManagerRecorder = testing_fixtures::EventRecorder;
// What a server list's start reports of each server, in order.
const std::vector<std::string> kOutcomes = {"tunnel_conned_failed", "tunnel_retry",
                                            "tunnel_conned_success"};

// The real tunnels, trusting the test CA, with the pauses counted instead of slept.
tunnel::TunnelFactory NodeFactory(int& pauses) {
  // A dead node is a handshake that never ends; no need to wait the transport's 10 s for it
  // (2 s leave a live handshake room on a loaded machine under the sanitizers).
  tunnel::TunnelFactory factory =
      tunnel::RealTunnelFactory({.extra_root_pems = {QuicTunnelNode::CaPem()},
                                 .quic_handshake_timeout = std::chrono::seconds(2)});
  factory.sleep = [&pauses](std::chrono::milliseconds) { ++pauses; };
  return factory;
}

// A loopback port with nothing listening on it.
std::uint16_t DeadPort() {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  return (*listener)->Port();
}

std::uint16_t DeadUdpPort() {
  auto socket = quic::UdpSocket::Bind("127.0.0.1", 0);
  return (*socket)->LocalAddr().Port();
}

class TunnelManagerNodeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    recorder_ = std::make_shared<ManagerRecorder>();
    event::RegisterListener(recorder_);
  }
  void TearDown() override {
    tunnel::TunnelStop();
    event::RegisterListener(nullptr);
  }
  const std::string& Scheme() const { return GetParam(); }
  // A node of the scheme on loopback; its port.
  std::uint16_t StartNode() {
    if (Scheme() == "quic") {
      auto node = QuicTunnelNode::Start({});
      EXPECT_TRUE(node.has_value());
      if (!node) return 0;
      quic_node_ = std::move(*node);
      return quic_node_->Port();
    }
    WsNodeOptions options;
    options.tls = Scheme() == "wss";
    auto node = WsNode::Start(options);
    EXPECT_TRUE(node.has_value());
    if (!node) return 0;
    ws_node_ = std::move(*node);
    return ws_node_->Port();
  }
  bool NodeSawToken(const std::string& token) const {
    if (quic_node_) {
      const auto auths = quic_node_->Stats().auths;
      return auths.size() == 1 && auths[0].token == token;
    }
    const auto seen = ws_node_->Seen();
    return !seen.empty() && seen[0].token == token;
  }
  std::string DeadServer() const {
    return "127.0.0.1:" + std::to_string(Scheme() == "quic" ? DeadUdpPort() : DeadPort());
  }
  // The events of a server that failed, in order.
  void ExpectFailed(std::size_t at, const std::string& host) {
    ASSERT_GT(recorder_->Of(kOutcomes).size(), at + 1);
    EXPECT_EQ(recorder_->Of(kOutcomes)[at].first, "tunnel_conned_failed");
    EXPECT_TRUE(recorder_->Of(kOutcomes)[at].second.starts_with(host + ","))
        << recorder_->Of(kOutcomes)[at].second;
    EXPECT_EQ(
        recorder_->Of(kOutcomes)[at + 1],
        std::make_pair(std::string("tunnel_retry"), std::string("Start Tunnel Failed, Retry")));
  }

  std::shared_ptr<ManagerRecorder> recorder_;
  std::unique_ptr<WsNode> ws_node_;
  std::unique_ptr<QuicTunnelNode> quic_node_;
};

TEST_P(TunnelManagerNodeTest, FirstServerDownSecondUp) {
  const std::uint16_t port = StartNode();
  ASSERT_NE(port, 0);
  const std::string dead = DeadServer();
  const std::string up = "localhost:" + std::to_string(port);
  int pauses = 0;
  auto st = tunnel::TunnelCreate(Scheme() + "://" + dead + "," + Scheme() + "://" + up,
                                 "test-token", NodeFactory(pauses));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(recorder_->Of(kOutcomes).size(), 3u);
  ExpectFailed(0, dead);
  EXPECT_EQ(recorder_->Of(kOutcomes)[2], std::make_pair(std::string("tunnel_conned_success"), up));
  EXPECT_EQ(pauses, 1);
  EXPECT_NE(tunnel::GlobalTunnel(), nullptr);
  EXPECT_TRUE(NodeSawToken("test-token"));
}

TEST_P(TunnelManagerNodeTest, AllDownReturnsAfterTryingEach) {
  int pauses = 0;
  const std::string a = DeadServer();
  const std::string b = DeadServer();
  ASSERT_TRUE(tunnel::TunnelCreate(Scheme() + "://" + a + "," + Scheme() + "://" + b, "test-token",
                                   NodeFactory(pauses))
                  .has_value());
  ASSERT_EQ(recorder_->Of(kOutcomes).size(), 4u);
  ExpectFailed(0, a);
  ExpectFailed(2, b);
  EXPECT_EQ(pauses, 2);  // after the last one too
  EXPECT_EQ(tunnel::GlobalTunnel(), nullptr);
}

// An unknown scheme ends the list with an error, even after a server that was tried, and never
// reaches a node.
TEST(TunnelManagerNodeSchemeTest, UnsupportedSchemeIsRefusedWithoutDialling) {
  auto node = WsNode::Start();
  ASSERT_TRUE(node.has_value());
  const std::string up = "127.0.0.1:" + std::to_string((*node)->Port());
  const std::string dead = "ws://127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    std::string servers;
    std::size_t failed_before;
  };
  for (const Case& c :
       {Case{"http://" + up, 0}, Case{dead + ",socks5://" + up + ",ws://" + up, 1}}) {
    auto recorder = std::make_shared<ManagerRecorder>();
    event::RegisterListener(recorder);
    int pauses = 0;
    auto st = tunnel::TunnelCreate(c.servers, "test-token", NodeFactory(pauses));
    event::RegisterListener(nullptr);
    ASSERT_FALSE(st.has_value()) << c.servers;
    EXPECT_THAT(st.error().Text(),
                ::testing::MatchesRegex("unsupported protocol: (http|socks5) \\(supported: quic, "
                                        "wss, ws\\)"));
    EXPECT_EQ(recorder->Of(kOutcomes).size(), 2 * c.failed_before) << c.servers;
    EXPECT_EQ(pauses, static_cast<int>(c.failed_before));
    EXPECT_EQ(tunnel::GlobalTunnel(), nullptr);
  }
  EXPECT_TRUE((*node)->Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Schemes, TunnelManagerNodeTest, ::testing::Values("ws", "wss", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace testnode
