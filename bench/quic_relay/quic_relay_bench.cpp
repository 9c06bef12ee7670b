// Throughput of connections relayed through the QUIC tunnel and the test node to a loopback
// sink (upload) and from a loopback source (download), against a direct TCP connection to the
// same sink and source; one connection, then eight at once. The tunnel runs with the settings
// the tunnel manager gives it. The node, and the sink and source, run in processes of their
// own, so the CPU time and context switches printed per side are that side's alone.
//
//   quic_relay_bench [--only up|down|up8|down8]
//
// --only runs one of the tunnel's figures alone (for a profiler), without the direct ones.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/far_side.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/test_ca.h"
#include "tools/testnode/quic_tunnel_node.h"

namespace {

using namespace std::chrono_literals;
using bench::FarSide;
using bench::Usage;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::TcpConn;

constexpr std::uint64_t kBytes = 256u << 20;
constexpr std::uint64_t kParallel = 8;
constexpr int kRounds = 3;
constexpr std::size_t kChunk = 64 * 1024;

void Drain(Conn& conn) {
  std::vector<std::byte> buf(kChunk);
  while (conn.Read(buf).ok()) {
  }
}

void Fill(Conn& conn, std::uint64_t bytes) {
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!tunnelcore::WriteAll(
            conn, std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), bytes - sent)))) {
      return;
    }
  }
}

// Serves every connection on a thread of its own with a function: discard (sink) or send the
// number of bytes the client asks for first (source).
class Server {
 public:
  explicit Server(std::function<void(TcpConn&)> serve)
      : listener_(std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0))) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::thread([serve, c = *conn] {
          serve(*c);
          c->Close();
        }).detach();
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

void Sink(TcpConn& c) { Drain(c); }

void Source(TcpConn& c) {
  std::uint64_t n = 0;
  if (!tunnelcore::ReadFull(c, std::as_writable_bytes(std::span(&n, 1)))) return;
  Fill(c, n);
}

// Upload: writes the bytes and waits until the far end has taken them all and closed.
void Push(Conn& conn, std::uint64_t bytes) {
  Fill(conn, bytes);
  (void)conn.CloseWrite();
  Drain(conn);
}

// Download: asks for the bytes and reads until the far end has sent them and closed.
void Pull(Conn& conn, std::uint64_t bytes) {
  (void)tunnelcore::WriteAll(conn, std::as_bytes(std::span(&bytes, 1)));
  Drain(conn);
}

using Transfer = void (*)(Conn&, std::uint64_t);

// One way to reach the sink or source: directly, or through the tunnel with a local TCP
// connection between the application and the relay, as the local proxy has.
using Path = std::function<void(std::uint16_t port, Transfer run, std::uint64_t bytes)>;

void Direct(std::uint16_t port, Transfer run, std::uint64_t bytes) {
  auto conn = tunnelcore::DialTcp("127.0.0.1", port, 5s);
  if (!conn) return;
  run(**conn, bytes);
  (*conn)->Close();
}

void ThroughTunnel(tunnelcore::tunnel::QuicTunnelV2& tunnel, std::uint16_t port, Transfer run,
                   std::uint64_t bytes) {
  auto stream = tunnel.Connect(socks5_protocol::IPV4, "127.0.0.1", port);
  if (!stream) {
    std::fprintf(stderr, "connect: %s\n", stream.error().Text().c_str());
    return;
  }
  auto listener = std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0));
  auto app = *tunnelcore::DialTcp("127.0.0.1", listener->Port(), 5s);
  auto local = *listener->Accept();
  std::thread forward([&] { (void)tunnel.Forward(local, *stream); });
  run(*app, bytes);
  app->Close();
  forward.join();
}

struct Figure {
  double best_mibps = 0;
  double bytes = 0;  // over all rounds
  Usage client, node;
};

// Runs `connections` transfers at once, kRounds times; the best aggregate rate, and the usage
// over all rounds.
Figure Measure(const Path& path, std::uint16_t port, Transfer run, std::uint64_t connections,
               FarSide* node) {
  Figure f;
  const std::uint64_t each = kBytes / connections;
  for (int round = 0; round < kRounds; ++round) {
    const Usage client_before = Usage::Self();
    const Usage node_before = node ? node->Used() : Usage{};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < connections; ++i) {
      threads.emplace_back([&] { path(port, run, each); });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    f.best_mibps = std::max(f.best_mibps, double(each * connections) / secs / (1 << 20));
    f.bytes += double(each * connections);
    f.client += Usage::Self() - client_before;
    if (node) f.node += node->Used() - node_before;
  }
  return f;
}

void PrintRow(const char* name, const Figure& f, bool with_node) {
  std::printf("  %-34s %8.1f MiB/s  client %6.2f CPU s/GiB %8.1f switches/MiB", name, f.best_mibps,
              f.client.CpuPerGiB(f.bytes), f.client.SwitchesPerMiB(f.bytes));
  if (with_node) {
    std::printf("  node %6.2f CPU s/GiB %8.1f switches/MiB", f.node.CpuPerGiB(f.bytes),
                f.node.SwitchesPerMiB(f.bytes));
  }
  std::printf("\n");
}

double Ratio(const Figure& a, const Figure& b) {
  return b.best_mibps > 0 ? a.best_mibps / b.best_mibps : 0.0;
}

// The tunnel figure --only names.
struct Only {
  const char* name;
  bool upload;
  std::uint64_t connections;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Only> only;
  if (argc == 3 && std::string_view(argv[1]) == "--only") {
    for (const Only& o : {Only{"up", true, 1}, Only{"down", false, 1}, Only{"up8", true, kParallel},
                          Only{"down8", false, kParallel}}) {
      if (std::string_view(argv[2]) == o.name) only = o;
    }
  }
  if (argc != 1 && !only) {
    std::fprintf(stderr, "usage: quic_relay_bench [--only up|down|up8|down8]\n");
    return 2;
  }
  // Both processes must know the same CA: made before the node's process splits off.
  const std::string ca = testnode::QuicTunnelNode::CaPem();
  auto servers = FarSide::Start([] {
    struct Keep {
      Server sink{Sink};
      Server source{Source};
    };
    auto keep = std::make_shared<Keep>();
    return FarSide::Setup{keep, {keep->sink.Port(), keep->source.Port()}};
  });
  auto node = FarSide::Start([] {
    std::shared_ptr<testnode::QuicTunnelNode> n = *testnode::QuicTunnelNode::Start({});
    return FarSide::Setup{n, {n->Port()}};
  });
  const auto sink_port = static_cast<std::uint16_t>(servers->Value(0));
  const auto source_port = static_cast<std::uint16_t>(servers->Value(1));

  tunnelcore::tunnel::ServerUrl url{
      .scheme = "quic", .host = "127.0.0.1:" + std::to_string(node->Value(0)), .query = ""};
  auto config = tunnelcore::tunnel::QuicConfigFromUrl(url, "test-token");
  config.Debug = false;  // one line per connect would only add noise
  tunnelcore::tunnel::QuicTunnelV2Options options;
  options.manager.extra_root_pems = {ca};
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, options);
  if (auto st = tunnel->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  const Path direct = Direct;
  const Path tunnelled = [&](std::uint16_t port, Transfer run, std::uint64_t bytes) {
    ThroughTunnel(*tunnel, port, run, bytes);
  };

  if (only) {
    const Figure f = Measure(tunnelled, only->upload ? sink_port : source_port,
                             only->upload ? Push : Pull, only->connections, node.get());
    tunnel->Stop();
    PrintRow(only->name, f, true);
    return 0;
  }
  const Figure direct_up = Measure(direct, sink_port, Push, 1, nullptr);
  const Figure tunnel_up = Measure(tunnelled, sink_port, Push, 1, node.get());
  const Figure direct_down = Measure(direct, source_port, Pull, 1, nullptr);
  const Figure tunnel_down = Measure(tunnelled, source_port, Pull, 1, node.get());
  const Figure tunnel_up8 = Measure(tunnelled, sink_port, Push, kParallel, node.get());
  const Figure tunnel_down8 = Measure(tunnelled, source_port, Pull, kParallel, node.get());
  tunnel->Stop();

  std::printf("quic_relay: %llu MiB each way, best of %d; CPU and switches over all rounds\n",
              static_cast<unsigned long long>(kBytes >> 20), kRounds);
  PrintRow("upload   direct TCP to the sink", direct_up, false);
  PrintRow("upload   QUIC tunnel + node", tunnel_up, true);
  PrintRow("download direct TCP from the source", direct_down, false);
  PrintRow("download QUIC tunnel + node", tunnel_down, true);
  PrintRow("upload   8 connections at once", tunnel_up8, true);
  PrintRow("download 8 connections at once", tunnel_down8, true);
  std::printf("  ratio tunnel/direct: upload %.3fx, download %.3fx (goal >= 0.5x)\n",
              Ratio(tunnel_up, direct_up), Ratio(tunnel_down, direct_down));
  std::printf("  ratio 8 connections/one: upload %.2fx, download %.2fx (goal >= 1.5x)\n",
              Ratio(tunnel_up8, tunnel_up), Ratio(tunnel_down8, tunnel_down));
  std::printf("  node CPU/client CPU per GiB: upload %.2f, download %.2f (goal <= 1)\n",
              tunnel_up.node.cpu_seconds / std::max(1e-9, tunnel_up.client.cpu_seconds),
              tunnel_down.node.cpu_seconds / std::max(1e-9, tunnel_down.client.cpu_seconds));
  return 0;
}
