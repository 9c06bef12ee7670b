// Throughput of one connection relayed through the WSS tunnel and the test node to a loopback
// sink, against a direct TLS connection to the same sink, the two taking turns in several rounds.
// The node and the sinks run in a process of their own, so the CPU time and context switches
// printed are the client side's.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "far_side.h"
#include "pkg/tcp.h"
#include "pkg/tls/tls_conn.h"
#include "rounds.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "testing/test_ca.h"
#include "testnode/ws_node.h"

namespace {

using namespace std::chrono_literals;
using bench::FarSide;
using bench::Usage;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::IoResult;

constexpr std::size_t kBytes = 512u << 20;
constexpr int kRounds = 5;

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

double DirectTls(std::uint16_t port) {
  auto raw = *tunnelcore::DialTcp("127.0.0.1", port, 5s);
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

double ThroughTunnel(tunnelcore::tunnel::WssTunnel& tunnel, std::uint16_t port) {
  auto stream = tunnel.Connect(socks5_protocol::IPV4, "127.0.0.1", port);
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

void PrintUsage(const char* name, const Usage& u, double bytes) {
  std::printf("  %-31s %6.2f CPU s/GiB %8.1f switches/MiB (client side, all rounds)\n", name,
              u.CpuPerGiB(bytes), u.SwitchesPerMiB(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // --only tunnel: the tunnel's measures alone, for a profiler.
  const bool tunnel_only =
      argc == 3 && std::string_view(argv[1]) == "--only" && std::string_view(argv[2]) == "tunnel";
  if (argc != 1 && !tunnel_only) {
    std::fprintf(stderr, "usage: ws_relay_bench [--only tunnel]\n");
    return 2;
  }
  // Both processes must know the same CA: made before the far side splits off.
  const std::string ca = testnode::WsNode::CaPem();
  (void)testing_fixtures::SharedTestCa().CertPem();
  auto far = FarSide::Start([] {
    struct Keep {
      Sink plain{false};
      Sink tls{true};
      std::unique_ptr<testnode::WsNode> node;
    };
    auto keep = std::make_shared<Keep>();
    testnode::WsNodeOptions opts;
    opts.tls = true;
    keep->node = std::move(*testnode::WsNode::Start(opts));
    return FarSide::Setup{keep, {keep->plain.Port(), keep->tls.Port(), keep->node->Port()}};
  });
  const auto plain_port = static_cast<std::uint16_t>(far->Value(0));
  const auto tls_port = static_cast<std::uint16_t>(far->Value(1));
  tunnelcore::tunnel::WssTunnelOptions tunnel_opts;
  tunnel_opts.extra_root_pems = {ca};
  auto tunnel = *tunnelcore::tunnel::NewWssTunnel(
      "wss://127.0.0.1:" + std::to_string(far->Value(2)), "test-token", tunnel_opts);

  bench::Rounds rounds("direct TLS", "WSS tunnel");
  Usage direct_usage, tunnel_usage, far_direct_usage, far_tunnel_usage;
  // One measure, its usage (this process's and the far side's) added to the totals.
  auto measured = [&](Usage& self, Usage& far_usage, const std::function<double()>& run) {
    const Usage before = Usage::Self();
    const Usage far_before = far->Used();
    const double rate = run();
    self += Usage::Self() - before;
    far_usage += far->Used() - far_before;
    return rate;
  };
  if (tunnel_only) {
    for (int i = 0; i < kRounds; ++i) {
      std::printf("tunnel %8.1f MiB/s\n", ThroughTunnel(*tunnel, plain_port));
    }
    return 0;
  }
  for (int i = 0; i < kRounds; ++i) {
    rounds.Run(
        i,
        [&] {
          return measured(direct_usage, far_direct_usage, [&] { return DirectTls(tls_port); });
        },
        [&] {
          return measured(tunnel_usage, far_tunnel_usage,
                          [&] { return ThroughTunnel(*tunnel, plain_port); });
        });
  }
  const double bytes = double(kBytes) * kRounds;
  std::printf("ws_relay: %zu MiB upload per measure\n", kBytes >> 20);
  rounds.Print("ws_relay", 0.6);
  PrintUsage("direct TLS", direct_usage, bytes);
  PrintUsage("WSS tunnel", tunnel_usage, bytes);
  std::printf(
      "  far side %6.2f CPU s/GiB for the direct TLS sink, %6.2f for the node and its sink\n",
      far_direct_usage.CpuPerGiB(bytes), far_tunnel_usage.CpuPerGiB(bytes));
  return 0;
}
