// One stream through the local proxy's direct path, beside a direct connection (the two taking
// turns in several rounds) and beside microsocks on the same loopback path; then the connection
// setup rate of both proxies, taking turns too. Prints the ratios; it asserts nothing. The sink
// runs in a process of its own, so the CPU time and context switches printed are the client's and
// our proxy's (microsocks's are its own process's and not counted).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "far_side.h"
#include "rounds.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/loopback_tunnel.h"
#include "sdk2/proxy/testing/socks5_request.h"

namespace {

using namespace tunnelcore;
using Seconds = std::chrono::duration<double>;
using bench::FarSide;
using bench::Usage;

constexpr std::size_t kStreamBytes = std::size_t{1} << 30;
constexpr int kStreamRounds = 7;
constexpr int kSetupRounds = 3;
constexpr int kSetupThreads = 4;
constexpr int kSetupPerThread = 1000;

// Reads one stream's bytes and answers one byte, so the sender knows all arrived.
class Sink {
 public:
  Sink() : listener_(std::move(*TcpListener::Listen("127.0.0.1", 0))) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::thread([c = *conn] {
          std::vector<std::byte> buf(256 * 1024);
          // The sender keeps its side open (a proxy may end the relay at a half close), so the
          // sink counts the bytes instead.
          for (std::size_t got = 0; got < kStreamBytes;) {
            IoResult r = c->Read(buf);
            got += r.count;
            if (r.error) break;
          }
          (void)WriteAll(*c, AsBytes("k"));
          c->Close();
        }).detach();
      }
    });
  }
  ~Sink() {
    listener_->Close();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

bool Socks5Handshake(Conn& c, std::uint16_t target_port) {
  const auto& greeting = tunnelcore::proxy::testing::kSocks5Greeting;
  const auto request = tunnelcore::proxy::testing::Socks5ConnectRequest(target_port);
  std::array<std::byte, 10> reply;
  if (!WriteAll(c, std::as_bytes(std::span(greeting)))) return false;
  if (!ReadFull(c, std::span(reply).first(2))) return false;
  if (!WriteAll(c, std::as_bytes(std::span(request)))) return false;
  if (!ReadFull(c, reply)) return false;
  return reply[1] == std::byte{0};
}

// MiB per second of one stream to the sink, through a SOCKS5 proxy when proxy_port is set. Its
// usage is added to *usage.
double StreamRate(std::uint16_t sink_port, std::uint16_t proxy_port, Usage* usage) {
  const Usage before = Usage::Self();
  struct AddUsage {
    const Usage& before;
    Usage* usage;
    ~AddUsage() { *usage += Usage::Self() - before; }
  } add{before, usage};
  std::vector<std::byte> chunk(256 * 1024, std::byte{0x5A});
  auto conn = DialTcp("127.0.0.1", proxy_port ? proxy_port : sink_port, std::chrono::seconds(5));
  if (!conn) return 0;
  if (proxy_port && !Socks5Handshake(**conn, sink_port)) return 0;
  auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
    if (!WriteAll(**conn, chunk)) return 0;
  }
  std::array<std::byte, 1> ack;
  if (!ReadFull(**conn, ack)) return 0;
  const double rate = kStreamBytes / Seconds(std::chrono::steady_clock::now() - start).count();
  (*conn)->Close();
  return rate / (1024.0 * 1024.0);
}

// SOCKS5 connections made and answered per second, by a few clients at once.
double SetupRate(std::uint16_t proxy_port, std::uint16_t target_port) {
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < kSetupThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kSetupPerThread; ++i) {
        auto conn = DialTcp("127.0.0.1", proxy_port, std::chrono::seconds(5));
        if (conn && Socks5Handshake(**conn, target_port)) ok.fetch_add(1);
        if (conn) (*conn)->Close();
      }
    });
  }
  for (auto& c : clients) c.join();
  return ok.load() / Seconds(std::chrono::steady_clock::now() - start).count();
}

std::uint16_t FreePort() {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

pid_t StartMicrosocks(std::uint16_t port) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string p = std::to_string(port);
    execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {  // until it listens
    if (DialTcp("127.0.0.1", port, std::chrono::seconds(1))) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

void PrintUsage(const char* name, const Usage& u, int runs) {
  const double bytes = double(kStreamBytes) * runs;
  std::printf("  %-24s %6.2f CPU s/GiB %8.1f switches/MiB\n", name, u.CpuPerGiB(bytes),
              u.SwitchesPerMiB(bytes));
}

int main() {
  RaiseOpenFileLimit();
  auto far = FarSide::Start([] {
    auto sink = std::make_shared<Sink>();
    return FarSide::Setup{sink, {sink->Port()}};
  });
  const auto sink_port = static_cast<std::uint16_t>(far->Value(0));
  proxy::testing::EchoServer echo;
  // Some tunnel must run, or the proxy refuses everything; the rule sends all direct.
  tunnel::SetGlobalTunnel(std::make_shared<proxy::testing::LoopbackTunnel>(echo.Port()));
  proxy::ProxyOptions options;
  options.port = 0;
  options.route = [](const std::string&) {
    return proxy::RouteDecision{"DIRECT", "Type=Match, Payload=, Adapter=DIRECT", true};
  };
  auto local = std::make_shared<proxy::LocalProxy>(options);
  if (!local->Start()) {
    std::fprintf(stderr, "proxy did not start\n");
    return 1;
  }

  const std::uint16_t micro_port = FreePort();
  const pid_t micro = StartMicrosocks(micro_port);
  if (micro < 0) std::fprintf(stderr, "microsocks not available; its lines are left out\n");

  // The direct connection and our proxy take turns; microsocks, far slower, streams once.
  Usage direct_usage, our_usage, their_usage;
  bench::Rounds stream("direct connection", "our proxy");
  for (int i = 0; i < kStreamRounds; ++i) {
    stream.Run(
        i, [&] { return StreamRate(sink_port, 0, &direct_usage); },
        [&] { return StreamRate(sink_port, local->Port(), &our_usage); });
  }
  const double theirs = micro > 0 ? StreamRate(sink_port, micro_port, &their_usage) : 0;
  bench::Rounds setup("microsocks", "our proxy", "conn/s");
  if (micro > 0) {
    for (int i = 0; i < kSetupRounds; ++i) {
      setup.Run(
          i, [&] { return SetupRate(micro_port, echo.Port()); },
          [&] { return SetupRate(local->Port(), echo.Port()); });
    }
  } else {
    std::printf("proxy_relay: our proxy's SOCKS5 setup %9.0f conn/s\n",
                SetupRate(local->Port(), echo.Port()));
  }

  if (micro > 0) {
    kill(micro, SIGTERM);
    waitpid(micro, nullptr, 0);
  }
  local->Close();

  std::printf("proxy_relay: one stream of %zu MiB over loopback per measure\n", kStreamBytes >> 20);
  stream.Print("proxy_relay direct path", 0.8);
  if (micro > 0) {
    std::printf("  microsocks, one stream  %8.1f MiB/s  ratio to the median direct %.2f\n", theirs,
                theirs / stream.MedianReference());
  }
  std::printf("proxy_relay: CPU and context switches in this process, over all runs\n");
  PrintUsage("direct connection", direct_usage, kStreamRounds);
  PrintUsage("our proxy, direct path", our_usage, kStreamRounds);
  if (micro > 0) PrintUsage("microsocks (client only)", their_usage, 1);
  if (micro > 0) {
    std::printf("proxy_relay: SOCKS5 connection setup, %d clients x %d connections\n",
                kSetupThreads, kSetupPerThread);
    setup.Print("proxy_relay setup", 1.0);
  }
  return 0;
}
