// The local proxy under the load a browser makes, over the QUIC tunnel to the test node: many
// relays at once through both faces, each byte-exact. The limiter's, the stream open's and the
// node's connect answer's waits are lengthened, so a slow run (sanitizers, a loaded machine)
// meets no limit: what is checked is that every relay gets through and nothing crosses, not how
// fast.
#include <gtest/gtest.h>

#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/loopback_tunnel.h"
#include "sdk2/proxy/testing/manual_limiter_clock.h"
#include "sdk2/proxy/testing/parallel_relays.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/wait_for.h"
#include "testnode/quic_tunnel_node.h"

namespace testnode {
namespace {

using namespace tunnelcore;
using proxy::testing::ProxyFace;

constexpr std::size_t kRelays = 200;
constexpr std::size_t kProxyRelayBytes = 256 * 1024;
// Far beyond what a relay takes; only a relay that is stuck for good reaches it.
constexpr auto kRelayLimit = std::chrono::minutes(3);

class ProxyOverQuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOpenFileLimit();
    auto node = QuicTunnelNode::Start({});
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
    tunnel::ServerUrl url{.scheme = "quic", .host = node_->Server(), .query = ""};
    auto config = tunnel::QuicConfigFromUrl(url, "test-token");
    config.Debug = false;
    tunnel::QuicTunnelV2Options options;
    options.manager.extra_root_pems = {QuicTunnelNode::CaPem()};
    options.stream_wait = kRelayLimit;
    // 200 connect requests at once wait in the node's queue; under the sanitizers on a loaded
    // machine the last answers came after the production 10 s.
    options.connect_response_timeout = kRelayLimit;
    tunnel_ = tunnel::NewQuicTunnelV2(config, options);
    ASSERT_TRUE(tunnel_->Start());
    tunnel::SetGlobalTunnel(tunnel_);

    proxy::ProxyOptions proxy_options;
    proxy_options.port = 0;
    // The 64 slots as in production; their wait never ends by time here.
    limiter_ = proxy::NewTunnelLimiter(64, limiter_clock_);
    proxy_options.limiter = limiter_;
    proxy_ = std::make_shared<proxy::LocalProxy>(proxy_options);
    ASSERT_TRUE(proxy_->Start());
  }
  void TearDown() override {
    if (proxy_) proxy_->Close();
    tunnel::SetGlobalTunnel(nullptr);
    if (tunnel_) tunnel_->Stop();
  }

  std::shared_ptr<proxy::testing::ManualLimiterClock> limiter_clock_ =
      std::make_shared<proxy::testing::ManualLimiterClock>();
  std::shared_ptr<proxy::TunnelLimiter> limiter_;
  proxy::testing::EchoServer echo_;
  std::unique_ptr<QuicTunnelNode> node_;
  std::shared_ptr<tunnel::QuicTunnelV2> tunnel_;
  std::shared_ptr<proxy::LocalProxy> proxy_;
};

// More relays than the limiter's 64 slots and the node's 100 streams, through each face: every
// one completes byte-exact.
TEST_F(ProxyOverQuicTest, ManyRelaysAtOnceAllComplete) {
  for (ProxyFace face : {ProxyFace::kSocks5, ProxyFace::kHttpConnect}) {
    const auto before = node_->Stats().relays_opened;
    const auto run = proxy::testing::RunParallelRelays(proxy_->Port(), echo_.Port(), face, kRelays,
                                                       kProxyRelayBytes, kRelayLimit);
    EXPECT_EQ(run.completed, kRelays) << FaceName(face) << ": " << run.FailureText();
    EXPECT_EQ(node_->Stats().relays_opened, before + kRelays) << FaceName(face);
  }
  // The SOCKS5 relays all went through the limiter's 64 slots, none refused.
  EXPECT_EQ(limiter_->Attempts(), static_cast<std::int64_t>(kRelays));
  EXPECT_EQ(limiter_->Refusals(), 0);
  EXPECT_TRUE(
      testing_fixtures::WaitFor([&] { return limiter_->InUse() == 0; }, std::chrono::seconds(30)))
      << limiter_->InUse() << " slots still taken";
}

}  // namespace
}  // namespace testnode
