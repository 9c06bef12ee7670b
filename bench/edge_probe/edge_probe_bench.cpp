// 100 candidates on 127.0.0.x (60 silent behind full accept queues, 40 answering), probed with a
// 2000 ms time-out from a command runtime of 2 and of 8 threads, while the runtime also runs
// quick tasks. Goal: wall time within 1.05 x the time-out + 50 ms.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <future>

#include "cloudflare_ip/connector.h"
#include "cloudflare_ip/ip_tester.h"
#include "cloudflare_ip/testing/loopback_listeners.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace cloudflare_ip;

constexpr std::uint64_t kTimeoutMs = 2000;

struct Outcome {
  double wall_ms;
  std::size_t results;
  double quick_task_ms;  // the longest a quick task waited for a worker meanwhile
};

Outcome RunOn(int threads, const IpTester& tester, const std::vector<std::string>& ips,
              std::uint16_t port) {
  boost::asio::thread_pool runtime(threads);
  std::promise<std::pair<double, std::size_t>> done;
  const auto start = Clock::now();
  boost::asio::post(runtime, [&] {
    const auto answer = tester.TestIps(ips, "api.example.com", port, kTimeoutMs);
    done.set_value(
        {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), answer.size()});
  });
  // Quick tasks posted during the run: with probes off the workers they start at once.
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    std::promise<double> waited;
    const auto posted = Clock::now();
    boost::asio::post(runtime, [&] {
      waited.set_value(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
    });
    worst = std::max(worst, waited.get_future().get());
  }
  auto [wall, results] = done.get_future().get();
  runtime.join();
  return {wall, results, worst};
}

}  // namespace

int main() {
  RaiseOpenFileLimit();
  const auto silent = edge_testing::LoopbackRange(10, 60);
  const auto answering = edge_testing::LoopbackRange(80, 40);
  auto listeners = edge_testing::LoopbackListeners::Make(answering, silent);
  std::vector<std::string> ips;
  for (std::size_t i = 0; i < 60; ++i) {
    ips.push_back(silent[i]);
    if (i < 40) ips.push_back(answering[i]);
  }

  ProbeRuntime probe_runtime;
  IpTester tester(probe_runtime, MakeAsioConnector(probe_runtime.Io()), ProbeSettings{});
  // Silent only: every candidate runs to its time-out, the worst case.
  IpTester silent_tester(probe_runtime, MakeAsioConnector(probe_runtime.Io()), ProbeSettings{});

  std::printf("edge_probe: 100 candidates (60 silent, 40 answering), time-out %llu ms\n",
              static_cast<unsigned long long>(kTimeoutMs));
  bool ok = true;
  for (int threads : {2, 8}) {
    const auto mixed = RunOn(threads, tester, ips, listeners->Port());
    const auto worst = RunOn(threads, silent_tester, silent, listeners->Port());
    const double goal = 1.05 * kTimeoutMs + 50;
    std::printf(
        "  runtime of %d threads: mixed %.1f ms (%zu results, ratio to time-out %.3f); "
        "60 silent only %.1f ms (ratio %.3f); goal %.0f ms; longest quick-task wait %.2f ms\n",
        threads, mixed.wall_ms, mixed.results, mixed.wall_ms / kTimeoutMs, worst.wall_ms,
        worst.wall_ms / kTimeoutMs, goal, std::max(mixed.quick_task_ms, worst.quick_task_ms));
    ok = ok && mixed.wall_ms <= goal && worst.wall_ms <= goal;
  }
  std::printf("edge_probe: %s\n", ok ? "goal met" : "goal MISSED");
  return 0;
}
