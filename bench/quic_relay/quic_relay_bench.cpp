// Throughput of one connection relayed through the QUIC tunnel and the test node to a loopback
// sink (upload) and from a loopback source (download), against a direct TCP connection to the
// same sink and source. The tunnel runs with the settings the tunnel manager gives it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/tcp.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "tools/testnode/quic_tunnel_node.h"

namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::TcpConn;

constexpr std::size_t kBytes = 256u << 20;
constexpr int kRounds = 3;

void Drain(Conn& conn) {
  std::vector<std::byte> buf(64 * 1024);
  while (conn.Read(buf).ok()) {
  }
}

void Fill(Conn& conn) {
  std::vector<std::byte> chunk(64 * 1024, std::byte{0x5a});
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    if (!tunnelcore::WriteAll(conn, chunk)) return;
  }
}

// Serves every connection, one at a time, with a function: discard (sink) or send (source).
class Server {
 public:
  explicit Server(std::function<void(TcpConn&)> serve)
      : listener_(std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0))) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        serve(**conn);
        (*conn)->Close();
      }
    });
  }
  ~Server() {
    listener_->Close();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<tunnelcore::TcpListener> listener_;
  std::thread thread_;
};

double MiBps(Clock::time_point start) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return kBytes / secs / (1 << 20);
}

// Upload: writes kBytes and waits until the far end has taken them all and closed.
double Push(Conn& conn) {
  const auto start = Clock::now();
  Fill(conn);
  (void)conn.CloseWrite();
  Drain(conn);
  return MiBps(start);
}

// Download: reads until the far end has sent kBytes and closed.
double Pull(Conn& conn) {
  const auto start = Clock::now();
  Drain(conn);
  return MiBps(start);
}

double Direct(const Server& server, double (*run)(Conn&)) {
  auto conn = tunnelcore::DialTcp("127.0.0.1", server.Port(), 5s);
  if (!conn) return 0;
  double rate = run(**conn);
  (*conn)->Close();
  return rate;
}

double ThroughTunnel(tunnelcore::tunnel::QuicTunnelV2& tunnel, const Server& server,
                     double (*run)(Conn&)) {
  auto stream = tunnel.Connect(socks5_protocol::IPV4, "127.0.0.1", server.Port());
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().Text().c_str());
    return 0;
  }
  auto listener = std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0));
  auto app = *tunnelcore::DialTcp("127.0.0.1", listener->Port(), 5s);
  auto local = *listener->Accept();
  std::thread forward([&] { (void)tunnel.Forward(local, *stream); });
  double rate = run(*app);
  app->Close();
  forward.join();
  return rate;
}

}  // namespace

int main() {
  Server sink([](TcpConn& c) { Drain(c); });
  Server source([](TcpConn& c) { Fill(c); });
  auto node = std::move(*testnode::QuicTunnelNode::Start({}));

  tunnelcore::tunnel::ServerUrl url{.scheme = "quic", .host = node->Server(), .query = ""};
  auto config = tunnelcore::tunnel::QuicConfigFromUrl(url, "test-token");
  config.Debug = false;  // one line per connect would only add noise
  tunnelcore::tunnel::QuicTunnelV2Options options;
  options.manager.extra_root_pems = {testnode::QuicTunnelNode::CaPem()};
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, options);
  if (auto st = tunnel->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }

  double direct_up = 0, tunnel_up = 0, direct_down = 0, tunnel_down = 0;
  for (int i = 0; i < kRounds; ++i) {
    direct_up = std::max(direct_up, Direct(sink, Push));
    tunnel_up = std::max(tunnel_up, ThroughTunnel(*tunnel, sink, Push));
    direct_down = std::max(direct_down, Direct(source, Pull));
    tunnel_down = std::max(tunnel_down, ThroughTunnel(*tunnel, source, Pull));
  }
  tunnel->Stop();
  std::printf("quic_relay: %zu MiB each way, one connection, best of %d\n", kBytes >> 20, kRounds);
  std::printf("  upload   direct TCP to the sink:           %8.1f MiB/s\n", direct_up);
  std::printf("  upload   QUIC tunnel + test node to sink:  %8.1f MiB/s\n", tunnel_up);
  std::printf("  download direct TCP from the source:       %8.1f MiB/s\n", direct_down);
  std::printf("  download QUIC tunnel + test node:          %8.1f MiB/s\n", tunnel_down);
  std::printf("  ratio tunnel/direct: upload %.3fx, download %.3fx\n",
              direct_up > 0 ? tunnel_up / direct_up : 0.0,
              direct_down > 0 ? tunnel_down / direct_down : 0.0);
  return 0;
}
