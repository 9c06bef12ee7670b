// The node's relay toward a TCP target keeps its queues bounded: a target that stops reading
// stops the client's credit, and once it reads again every byte arrives.
#include <gtest/gtest.h>

#include "pkg/tcp.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "slow_target.h"
#include "testnode/quic_tunnel_node.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;

constexpr std::size_t kChunk = 64 * 1024;
// Far more than every queue and window on the way can take.
constexpr std::size_t kOffered = 256u << 20;
// The node's stream window, its relay queue, the target's socket buffers and the client's own
// send buffer, with room to spare; an unbounded relay would take everything offered.
constexpr std::size_t kBound = 40u << 20;

TEST(QuicTcpRelayTest, ASlowTargetStopsTheClientsCreditAndEveryByteArrivesLater) {
  QuicTunnelNodeOptions options;
  options.quic.stream_window = 1u << 20;
  options.quic.connection_window = 4u << 20;
  auto node = QuicTunnelNode::Start(options).value();

  SlowTarget target;

  auto config = tunnelcore::tunnel::DefaultQuicTunnelV2Config();
  config.Server = node->Server();
  config.Token = "test-token";
  config.Debug = false;
  tunnelcore::tunnel::QuicTunnelV2Options o;
  o.manager.extra_root_pems = {QuicTunnelNode::CaPem()};
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, o);
  ASSERT_TRUE(tunnel->Start());
  auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", target.Port()).value();

  // Writes until a write stays blocked: the client has no credit left.
  const std::vector<std::byte> chunk(kChunk, std::byte{0x42});
  std::size_t written = 0;
  while (written < kOffered) {
    stream->SetWriteDeadline(Clock::now() + 500ms);
    auto r = stream->Write(chunk);
    written += r.count;
    if (r.error) {
      ASSERT_TRUE(r.error->IsTimeout()) << r.error->Text();
      break;
    }
  }
  EXPECT_LT(written, kBound) << "the relay took more than its queues hold";
  const auto stalled = node->Stats();
  EXPECT_LT(stalled.quic.stream_bytes_received, kBound);

  // The target reads again: credit comes back and every byte gets through.
  target.StartReading();
  stream->SetWriteDeadline(Clock::time_point::max());
  const std::size_t more = 8u << 20;
  for (std::size_t n = 0; n < more; n += kChunk) ASSERT_TRUE(tunnelcore::WriteAll(*stream, chunk));
  written += more;
  ASSERT_TRUE(stream->CloseWrite());
  EXPECT_TRUE(node->WaitFor([&](const auto& s) { return s.relayed_to_target == written; }, 30s))
      << node->Stats().relayed_to_target << " of " << written;
  stream->Close();
  tunnel->Stop();
  target.Close();
  target.Join();
  EXPECT_EQ(target.Received(), written);
}

}  // namespace
}  // namespace testnode
