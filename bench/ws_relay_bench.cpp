// Throughput of one connection relayed through the WSS tunnel and the test node to a loopback
// sink, against a direct TLS connection to the same sink.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "pkg/tcp.h"
#include "pkg/tls/tls_conn.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "testing/test_ca.h"
#include "tools/testnode/ws_node.h"

namespace {

using namespace std::chrono_literals;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::IoResult;

constexpr std::size_t kBytes = 512u << 20;
constexpr int kRounds = 3;

void Drain(Conn& conn) {
  std::vector<std::byte> buf(64 * 1024);
  while (conn.Read(buf).ok()) {
  }
}

// Accepts connections, plain or TLS, and discards what they send until they end.
class Sink {
 public:
  explicit Sink(bool tls) {
    listener_ = std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0));
    if (tls) {
      auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
      tls_ = *tunnelcore::TlsServerContext::Make(pair.cert_pem, pair.key_pem);
    }
    thread_ = std::thread([this] {
      for (;;) {
        auto raw = listener_->Accept();
        if (!raw) return;
        std::shared_ptr<Conn> conn = *raw;
        if (tls_) {
          auto s = tunnelcore::TlsConn::Server(*raw, tls_, Clock::now() + 10s);
          if (!s) continue;
          conn = *s;
        }
        Drain(*conn);
        conn->Close();
      }
    });
  }
  ~Sink() {
    listener_->Close();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<tunnelcore::TcpListener> listener_;
  std::shared_ptr<const tunnelcore::TlsServerContext> tls_;
  std::thread thread_;
};

// Writes kBytes and waits until the far end has taken all of them and closed.
double Push(Conn& conn) {
  std::vector<std::byte> chunk(32 * 1024, std::byte{0x5a});
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
    if (!tunnelcore::WriteAll(conn, chunk)) return 0;
  }
  (void)conn.CloseWrite();
  Drain(conn);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return kBytes / secs / (1 << 20);
}

double DirectTls(const Sink& sink) {
  auto raw = *tunnelcore::DialTcp("127.0.0.1", sink.Port(), 5s);
  tunnelcore::TlsClientConfig cfg;
  cfg.server_name = "127.0.0.1";
  cfg.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  auto conn =
      tunnelcore::TlsConn::Client(raw, *tunnelcore::TlsClientContext::Make(cfg), Clock::now() + 5s);
  if (!conn) return 0;
  double rate = Push(**conn);
  (*conn)->Close();
  return rate;
}

double ThroughTunnel(tunnelcore::tunnel::WssTunnel& tunnel, const Sink& sink) {
  auto stream = tunnel.Connect(socks5_protocol::IPV4, "127.0.0.1", sink.Port());
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().Text().c_str());
    return 0;
  }
  auto listener = std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0));
  auto app = *tunnelcore::DialTcp("127.0.0.1", listener->Port(), 5s);
  auto local = *listener->Accept();
  std::thread forward([&] { (void)tunnel.Forward(local, *stream); });
  double rate = Push(*app);
  forward.join();
  app->Close();
  return rate;
}

}  // namespace

int main() {
  Sink plain_sink(false);
  Sink tls_sink(true);
  testnode::WsNodeOptions opts;
  opts.tls = true;
  auto node = std::move(*testnode::WsNode::Start(opts));
  tunnelcore::tunnel::WssTunnelOptions tunnel_opts;
  tunnel_opts.extra_root_pems = {testnode::WsNode::CaPem()};
  auto tunnel = *tunnelcore::tunnel::NewWssTunnel(node->Url(), "test-token", tunnel_opts);

  double best_direct = 0;
  double best_tunnel = 0;
  for (int i = 0; i < kRounds; ++i) {
    best_direct = std::max(best_direct, DirectTls(tls_sink));
    best_tunnel = std::max(best_tunnel, ThroughTunnel(*tunnel, plain_sink));
  }
  std::printf("ws_relay: %zu MiB upload, best of %d\n", kBytes >> 20, kRounds);
  std::printf("  direct TLS to the sink:         %8.1f MiB/s\n", best_direct);
  std::printf("  WSS tunnel + test node to sink: %8.1f MiB/s\n", best_tunnel);
  std::printf("  ratio tunnel/direct: %.2fx (goal >= 0.50x)\n",
              best_direct > 0 ? best_tunnel / best_direct : 0.0);
  return 0;
}
