// 500 relays of 1 MiB each way started at once through the local proxy, as a browser opens
// them, through SOCKS5 and through HTTP CONNECT, over the QUIC tunnel to the test node beside
// the WebSocket tunnel to its node. The proxy's limits are the production ones (64 tunnelled
// SOCKS5 relays, each waiting at most 5 s for a slot; a stream open waiting at most 5 s behind
// the node's 100 streams). Prints how many relays completed byte-exact, the time all took, and
// why the others failed; asserts nothing. The nodes and the echo target run in a process of
// their own, so the CPU printed is this process's: the clients, the proxy and the tunnel.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "far_side.h"
#include "sdk2/proxy/proxy.h"
#include "sdk2/proxy/testing/loopback_tunnel.h"
#include "sdk2/proxy/testing/parallel_relays.h"
#include "sdk2/tunnel/quic_tunnel_v2.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "testnode/quic_tunnel_node.h"
#include "testnode/ws_node.h"

namespace {

using namespace tunnelcore;
using bench::FarSide;
using bench::Usage;
using proxy::testing::ProxyFace;

constexpr std::size_t kRelays = 500;
constexpr std::size_t kRelayBytes = std::size_t{1} << 20;
// Only a relay stuck for good reaches it.
constexpr auto kRelayLimit = std::chrono::minutes(2);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Run(const char* transport, const std::shared_ptr<tunnel::Tunnel>& tunnel,
         std::uint16_t proxy_port, std::uint16_t echo_port) {
  tunnel::SetGlobalTunnel(tunnel);
  for (ProxyFace face : {ProxyFace::kSocks5, ProxyFace::kHttpConnect}) {
    const Usage before = Usage::Self();
    const auto run = proxy::testing::RunParallelRelays(proxy_port, echo_port, face, kRelays,
                                                       kRelayBytes, kRelayLimit);
    const Usage used = Usage::Self() - before;
    const double moved = 2.0 * static_cast<double>(run.completed * kRelayBytes);
    std::printf(
        "  %-4s %-12s completed %3zu of %zu in %6.2f s  %7.1f MiB/s both ways  "
        "%5.2f CPU s/GiB  %6.1f switches/MiB\n",
        transport, FaceName(face), run.completed, run.started, run.seconds,
        moved / (1 << 20) / run.seconds, used.CpuPerGiB(moved), used.SwitchesPerMiB(moved));
    if (!run.failures.empty()) std::printf("       failed: %s\n", run.FailureText().c_str());
  }
  tunnel::SetGlobalTunnel(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view only = argc == 3 && std::string_view(argv[1]) == "--only" ? argv[2] : "";
  if ((argc != 1 && only.empty()) || (!only.empty() && only != "quic" && only != "wss")) {
    std::fprintf(stderr, "usage: proxy_parallel_bench [--only quic|wss]\n");
    return 2;
  }
  RaiseOpenFileLimit();
  // Both processes must know the same CA: made before the far side splits off.
  const std::string quic_ca = testnode::QuicTunnelNode::CaPem();
  const std::string ws_ca = testnode::WsNode::CaPem();
  auto far = FarSide::Start([] {
    RaiseOpenFileLimit();
    struct Keep {
      proxy::testing::EchoServer echo;
      std::unique_ptr<testnode::QuicTunnelNode> quic;
      std::unique_ptr<testnode::WsNode> ws;
    };
    auto keep = std::make_shared<Keep>();
    keep->quic = std::move(*testnode::QuicTunnelNode::Start({}));
    testnode::WsNodeOptions ws;
    ws.tls = true;
    keep->ws = std::move(*testnode::WsNode::Start(ws));
    return FarSide::Setup{keep, {keep->echo.Port(), keep->quic->Port(), keep->ws->Port()}};
  });
  const auto echo_port = static_cast<std::uint16_t>(far->Value(0));

  tunnel::ServerUrl url{
      .scheme = "quic", .host = "127.0.0.1:" + std::to_string(far->Value(1)), .query = ""};
  auto config = tunnel::QuicConfigFromUrl(url, "test-token");
  config.Debug = false;  // one line per connect would only add noise
  tunnel::QuicTunnelV2Options quic_options;
  quic_options.manager.extra_root_pems = {quic_ca};
  auto quic = tunnel::NewQuicTunnelV2(config, quic_options);
  if (auto st = quic->Start(); !st) {
    std::fprintf(stderr, "QUIC start: %s\n", st.error().Text().c_str());
    return 1;
  }
  tunnel::WssTunnelOptions ws_options;
  ws_options.extra_root_pems = {ws_ca};
  auto wss = tunnel::NewWssTunnel("wss://127.0.0.1:" + std::to_string(far->Value(2)), "test-token",
                                  ws_options);
  if (!wss) {
    std::fprintf(stderr, "WSS: %s\n", wss.error().Text().c_str());
    return 1;
  }
  if (auto st = (*wss)->Start(); !st) {
    std::fprintf(stderr, "WSS start: %s\n", st.error().Text().c_str());
    return 1;
  }

  proxy::ProxyOptions options;
  options.port = 0;
  auto lp = std::make_shared<proxy::LocalProxy>(options);
  if (!lp->Start()) return 1;

  std::printf(
      "proxy_parallel: %zu relays of %zu MiB each way at once, production limits; load %s\n",
      kRelays, kRelayBytes >> 20, LoadAverage().c_str());
  if (only.empty() || only == "quic") Run("QUIC", quic, lp->Port(), echo_port);
  if (only.empty() || only == "wss") Run("WSS", *wss, lp->Port(), echo_port);
  std::printf("  load afterwards %s\n", LoadAverage().c_str());
  lp->Close();
  quic->Stop();
  return 0;
}
