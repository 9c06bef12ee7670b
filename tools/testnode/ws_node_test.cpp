// The node's relay toward a TCP target keeps what it holds bounded: a target that stops reading
// stops the node's reads from the client, so the client's writes stop too, and once the target
// reads again every byte arrives, in order.
#include "testnode/ws_node.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/tcp.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "slow_target.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::TcpListener;

constexpr std::size_t kChunk = 64 * 1024;
// Far more than every queue and buffer on the way can take.
constexpr std::size_t kOffered = 256u << 20;
// The socket buffers of the application's connection, the tunnel's and the target's, the
// relay's and the node's own buffers, with room to spare; a relay that queued without bound would
// take everything offered.
constexpr std::size_t kBound = 40u << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kMore = 2u << 20;  // the sanitizers make every byte slow
#else
constexpr std::size_t kMore = 16u << 20;
#endif

// The byte at `offset` of what the application sends.
std::byte At(std::size_t offset) { return std::byte(offset * 131 >> 8); }

TEST(WsNodeTest, ASlowTargetStopsTheClientsWritesAndEveryByteArrivesLater) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsNodeOptions options;
    options.tls = tls;
    auto node = WsNode::Start(options).value();

    SlowTarget target(At);

    tunnelcore::tunnel::WssTunnelOptions o;
    o.extra_root_pems = {WsNode::CaPem()};
    auto tunnel = tunnelcore::tunnel::NewWssTunnel(node->Url(), "test-token", o).value();
    auto stream = tunnel->Connect(socks5_protocol::IPV4, "127.0.0.1", target.Port()).value();
    // The application's connection to the relay: its writes stop once the relay's do.
    auto local_listener = TcpListener::Listen("127.0.0.1", 0).value();
    auto app = tunnelcore::DialTcp("127.0.0.1", local_listener->Port(), 5s).value();
    auto local = local_listener->Accept().value();
    std::thread forward([&] { (void)tunnel->Forward(local, stream); });

    std::vector<std::byte> chunk(kChunk);
    std::size_t written = 0;
    auto fill = [&] {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = At(written + i);
    };
    // Writes until a write stays blocked: nothing on the way takes more.
    while (written < kOffered) {
      fill();
      app->SetWriteDeadline(Clock::now() + 500ms);
      auto r = app->Write(chunk);
      written += r.count;
      if (r.error) {
        ASSERT_TRUE(r.error->IsTimeout()) << r.error->Text();
        break;
      }
    }
    EXPECT_LT(written, kBound) << "the relay took more than its buffers hold";

    // The target reads again: the writes go on and every byte gets through.
    target.StartReading();
    app->SetWriteDeadline(Clock::time_point::max());
    // The rest of the chunk a timed-out write left, then more.
    const std::size_t end = written + kMore;
    while (written < end) {
      fill();
      const std::size_t n = std::min(chunk.size(), end - written);
      ASSERT_TRUE(tunnelcore::WriteAll(*app, std::span(chunk).first(n)));
      written += n;
    }
    ASSERT_TRUE(app->CloseWrite());
    target.Join();
    EXPECT_EQ(target.Received(), written);
    EXPECT_TRUE(target.InOrder());
    // The target's end comes back as the end of the application's connection.
    std::vector<std::byte> buf(kChunk);
    app->SetReadDeadline(Clock::now() + 30s);
    auto r = app->Read(buf);
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->IsEndOfData()) << r.error->Text();
    forward.join();
    app->Close();
  }
}

}  // namespace
}  // namespace testnode
