// Throughput of connections relayed through the QUIC tunnel and the test node to a loopback
// sink (upload) and from a loopback source (download), against a direct TCP connection to the
// same sink and source; one connection, then 8 and 64 at once. Then the same through a node
// whose receive queue holds a bounded number of datagrams between its reads and drops the rest,
// as servers on the internet commonly do. The tunnel runs with the settings the tunnel manager
// gives it. The nodes, and the sink and source, run in processes of their own, so the CPU time
// and context switches printed per side are that side's alone.
//
// Each figure starts with a round that is not counted: the first time a process moves that many
// connections at once, it maps the memory for their buffers, which it then keeps (a browser's
// process pays that once, not per page).
//
//   quic_relay_bench [--queue N] [--only FIGURE[,FIGURE...]]
//
// --queue sets the bounded node's queue (datagrams; default 256). --only runs the tunnel's
// figures named (up, down, up8, down8, up64, down64), in that order through one tunnel, and
// nothing else (for a profiler); through the bounded node when --queue is given.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../far_side.h"
#include "pkg/tcp.h"
#include "sdk2/tunnel/pool/pool.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "testing/test_ca.h"
#include "testnode/quic_tunnel_node.h"

namespace {

using namespace std::chrono_literals;
using bench::FarSide;
using bench::Usage;
using tunnelcore::Clock;
using tunnelcore::Conn;
using tunnelcore::TcpConn;

constexpr std::uint64_t kBytes = 256u << 20;
constexpr std::uint64_t kFew = 8;
constexpr std::uint64_t kMany = 64;
constexpr int kRounds = 5;
constexpr std::size_t kDefaultQueue = 256;
constexpr std::size_t kChunk = 64 * 1024;

using tunnelcore::pool::WorkerPool;

// The threads that stand in for the applications (and, on the far side, the sinks and
// sources), kept from one connection to the next as a browser's and a server's are: a thread
// start per connection, with its fresh stack and heap, is the benchmark's cost, not the tunnel's.
// Made on first use, so each process (the far sides fork first) has its own.
WorkerPool& Crew() {
  static WorkerPool* crew = new WorkerPool(WorkerPool::kUnbounded);  // lives as long as the process
  return *crew;
}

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

// Serves every connection on a thread of the crew with a function: discard (sink) or send the
// number of bytes the client asks for first (source).
class Server {
 public:
  explicit Server(std::function<void(TcpConn&)> serve)
      : listener_(std::move(*tunnelcore::TcpListener::Listen("127.0.0.1", 0))) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        Crew().Submit([serve, c = *conn] {
          serve(*c);
          c->Close();
        });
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
  std::promise<void> forwarded;
  Crew().Submit([&] {
    (void)tunnel.Forward(local, *stream);
    forwarded.set_value();
  });
  run(*app, bytes);
  app->Close();
  forwarded.get_future().wait();
}

struct Figure {
  double best_mibps = 0;
  double bytes = 0;  // over all rounds
  Usage client, node;
  std::uint64_t node_datagrams = 0;  // that reached the node, over all rounds
  std::uint64_t node_drops = 0;      // that its bounded queue dropped
};

// The node's counters, as the far side hands them over.
enum NodeCounter { kReceived, kDropped };

// Runs `connections` transfers at once, once to warm up and then kRounds times; the best
// aggregate rate, and the usage over the counted rounds.
Figure Measure(const Path& path, std::uint16_t port, Transfer run, std::uint64_t connections,
               FarSide* node) {
  Figure f;
  const std::uint64_t each = kBytes / connections;
  for (int round = -1; round < kRounds; ++round) {
    const bool counted = round >= 0;
    const Usage client_before = Usage::Self();
    const Usage node_before = node ? node->Used() : Usage{};
    const std::vector<std::uint64_t> counts_before =
        node ? node->Counters() : std::vector<std::uint64_t>{};
    const auto start = Clock::now();
    std::latch done(static_cast<std::ptrdiff_t>(connections));
    for (std::uint64_t i = 0; i < connections; ++i) {
      Crew().Submit([&] {
        path(port, run, each);
        done.count_down();
      });
    }
    done.wait();
    if (!counted) continue;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    f.best_mibps = std::max(f.best_mibps, double(each * connections) / secs / (1 << 20));
    f.bytes += double(each * connections);
    f.client += Usage::Self() - client_before;
    if (node) {
      f.node += node->Used() - node_before;
      const std::vector<std::uint64_t> counts = node->Counters();
      f.node_datagrams += counts[kReceived] - counts_before[kReceived];
      f.node_drops += counts[kDropped] - counts_before[kDropped];
    }
  }
  return f;
}

// Of the datagrams sent to the node, the share its queue dropped.
double DropShare(const Figure& f) {
  const double sent = double(f.node_datagrams + f.node_drops);
  return sent > 0 ? double(f.node_drops) / sent : 0.0;
}

void PrintRow(const char* name, const Figure& f, bool with_node) {
  std::printf("  %-34s %8.1f MiB/s  client %6.2f CPU s/GiB %8.1f switches/MiB", name, f.best_mibps,
              f.client.CpuPerGiB(f.bytes), f.client.SwitchesPerMiB(f.bytes));
  if (with_node) {
    std::printf("  node %6.2f CPU s/GiB %8.1f switches/MiB", f.node.CpuPerGiB(f.bytes),
                f.node.SwitchesPerMiB(f.bytes));
    std::printf("  to node %6.1f datagrams/MiB  dropped %.3f%%",
                double(f.node_datagrams + f.node_drops) / (f.bytes / (1 << 20)),
                DropShare(f) * 100);
  }
  std::printf("\n");
}

double Ratio(const Figure& a, const Figure& b) {
  return b.best_mibps > 0 ? a.best_mibps / b.best_mibps : 0.0;
}

// Client CPU per GiB of a against b.
double CpuRatio(const Figure& a, const Figure& b) {
  const double base = b.client.CpuPerGiB(b.bytes);
  return base > 0 ? a.client.CpuPerGiB(a.bytes) / base : 0.0;
}

// A node in a process of its own, with the bounded receive queue when queue > 0.
std::unique_ptr<FarSide> StartNode(std::size_t queue) {
  return FarSide::Start([queue] {
    testnode::QuicTunnelNodeOptions options;
    options.quic.receive_queue = queue;
    std::shared_ptr<testnode::QuicTunnelNode> n = *testnode::QuicTunnelNode::Start(options);
    return FarSide::Setup{
        n, {n->Port()}, [n] {
          const testnode::QuicNodeStats s = n->Stats().quic;
          return std::vector<std::uint64_t>{s.datagrams_received, s.datagrams_dropped_queue_full};
        }};
  });
}

// A started tunnel to the node listening on port.
std::shared_ptr<tunnelcore::tunnel::QuicTunnelV2> StartTunnel(std::uint64_t port,
                                                              const std::string& ca) {
  tunnelcore::tunnel::ServerUrl url{
      .scheme = "quic", .host = "127.0.0.1:" + std::to_string(port), .query = ""};
  auto config = tunnelcore::tunnel::QuicConfigFromUrl(url, "test-token");
  config.Debug = false;  // one line per connect would only add noise
  tunnelcore::tunnel::QuicTunnelV2Options options;
  options.manager.extra_root_pems = {ca};
  auto tunnel = tunnelcore::tunnel::NewQuicTunnelV2(config, options);
  if (auto st = tunnel->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return nullptr;
  }
  return tunnel;
}

// The tunnel's six figures through one node: one, a few and many connections, each way.
struct TunnelFigures {
  Figure up, down, up_few, down_few, up_many, down_many;
};

// The tunnel figure --only names.
struct Only {
  const char* name;
  bool upload;
  std::uint64_t connections;
};

constexpr std::array<Only, 6> kFigures{Only{"up", true, 1},       Only{"down", false, 1},
                                       Only{"up8", true, kFew},   Only{"down8", false, kFew},
                                       Only{"up64", true, kMany}, Only{"down64", false, kMany}};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Only> only;
  std::optional<std::size_t> queue_arg;
  bool usage_error = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      usage_error = true;
      break;
    }
    const std::string_view value = argv[++i];
    if (flag == "--only") {
      for (std::string_view rest = value; !usage_error;) {
        const std::string_view name = rest.substr(0, rest.find(','));
        const auto o = std::find_if(kFigures.begin(), kFigures.end(),
                                    [&](const Only& f) { return name == f.name; });
        usage_error = o == kFigures.end();
        if (!usage_error) only.push_back(*o);
        if (name.size() == rest.size()) break;
        rest.remove_prefix(name.size() + 1);
      }
    } else if (flag == "--queue") {
      const std::size_t q = std::strtoull(std::string(value).c_str(), nullptr, 10);
      usage_error = usage_error || q == 0;
      queue_arg = q;
    } else {
      usage_error = true;
    }
  }
  if (usage_error) {
    std::fprintf(stderr,
                 "usage: quic_relay_bench [--queue N] [--only FIGURE[,FIGURE...]]\n"
                 "  FIGURE: up, down, up8, down8, up64, down64\n");
    return 2;
  }
  const std::size_t queue = queue_arg.value_or(kDefaultQueue);
  // Every process must know the same CA: made before the far sides split off.
  const std::string ca = testnode::QuicTunnelNode::CaPem();
  auto servers = FarSide::Start([] {
    struct Keep {
      Server sink{Sink};
      Server source{Source};
    };
    auto keep = std::make_shared<Keep>();
    return FarSide::Setup{keep, {keep->sink.Port(), keep->source.Port()}};
  });
  auto node = StartNode(0);
  auto bounded_node = StartNode(queue);
  const auto sink_port = static_cast<std::uint16_t>(servers->Value(0));
  const auto source_port = static_cast<std::uint16_t>(servers->Value(1));
  const Path direct = Direct;
  auto tunnelled = [](tunnelcore::tunnel::QuicTunnelV2& tunnel) -> Path {
    return [&tunnel](std::uint16_t port, Transfer run, std::uint64_t bytes) {
      ThroughTunnel(tunnel, port, run, bytes);
    };
  };
  auto through = [&](FarSide& far, auto&& measure) -> bool {
    auto tunnel = StartTunnel(far.Value(0), ca);
    if (!tunnel) return false;
    measure(tunnelled(*tunnel));
    tunnel->Stop();
    return true;
  };

  if (!only.empty()) {
    FarSide& far = queue_arg ? *bounded_node : *node;
    if (!through(far, [&](const Path& path) {
          for (const Only& o : only) {
            PrintRow(o.name,
                     Measure(path, o.upload ? sink_port : source_port, o.upload ? Push : Pull,
                             o.connections, &far),
                     true);
          }
        })) {
      return 1;
    }
    return 0;
  }
  const Figure direct_up = Measure(direct, sink_port, Push, 1, nullptr);
  const Figure direct_down = Measure(direct, source_port, Pull, 1, nullptr);
  auto all_six = [&](FarSide& far, TunnelFigures& t) {
    return through(far, [&](const Path& path) {
      t.up = Measure(path, sink_port, Push, 1, &far);
      t.down = Measure(path, source_port, Pull, 1, &far);
      t.up_few = Measure(path, sink_port, Push, kFew, &far);
      t.down_few = Measure(path, source_port, Pull, kFew, &far);
      t.up_many = Measure(path, sink_port, Push, kMany, &far);
      t.down_many = Measure(path, source_port, Pull, kMany, &far);
    });
  };
  TunnelFigures plain, bounded;
  if (!all_six(*node, plain) || !all_six(*bounded_node, bounded)) return 1;

  std::printf(
      "quic_relay: %llu MiB each way, best of %d after one round to warm up; CPU and switches "
      "over the %d\n",
      static_cast<unsigned long long>(kBytes >> 20), kRounds, kRounds);
  PrintRow("upload   direct TCP to the sink", direct_up, false);
  PrintRow("download direct TCP from the source", direct_down, false);
  auto print_six = [](const TunnelFigures& t) {
    PrintRow("upload   one connection", t.up, true);
    PrintRow("download one connection", t.down, true);
    PrintRow("upload   8 connections at once", t.up_few, true);
    PrintRow("download 8 connections at once", t.down_few, true);
    PrintRow("upload   64 connections at once", t.up_many, true);
    PrintRow("download 64 connections at once", t.down_many, true);
  };
  std::printf(" QUIC tunnel + node\n");
  print_six(plain);
  std::printf(" QUIC tunnel + node with a receive queue of %zu datagrams\n", queue);
  print_six(bounded);
  std::printf("  ratio tunnel/direct: upload %.3fx, download %.3fx\n", Ratio(plain.up, direct_up),
              Ratio(plain.down, direct_down));
  std::printf("  ratio 8 connections/one: upload %.2fx, download %.2fx (goal >= 0.9x)\n",
              Ratio(plain.up_few, plain.up), Ratio(plain.down_few, plain.down));
  std::printf("  ratio 64 connections/one: upload %.2fx, download %.2fx (goal >= 0.9x)\n",
              Ratio(plain.up_many, plain.up), Ratio(plain.down_many, plain.down));
  std::printf(
      "  client CPU per GiB, 8 and 64 connections/one: upload %.2fx %.2fx, download %.2fx %.2fx "
      "(goal <= 1.3x)\n",
      CpuRatio(plain.up_few, plain.up), CpuRatio(plain.up_many, plain.up),
      CpuRatio(plain.down_few, plain.down), CpuRatio(plain.down_many, plain.down));
  std::printf(
      "  bounded queue, ratio 64 connections/one: upload %.2fx, download %.2fx (goal >= 0.8x); "
      "dropped %.3f%% and %.3f%% (goal < 0.1%%)\n",
      Ratio(bounded.up_many, bounded.up), Ratio(bounded.down_many, bounded.down),
      DropShare(bounded.up_many) * 100, DropShare(bounded.down_many) * 100);
  std::printf("  node CPU/client CPU per GiB: upload %.2f, download %.2f\n",
              plain.up.node.cpu_seconds / std::max(1e-9, plain.up.client.cpu_seconds),
              plain.down.node.cpu_seconds / std::max(1e-9, plain.down.client.cpu_seconds));
  return 0;
}
