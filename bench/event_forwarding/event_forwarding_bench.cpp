// Core events through event_callback to an application handle that posts to a consumer thread
// (as the shell posts to its GUI thread), beside the same events into a callback that does
// nothing; then start_proxy up to "tunnel-connected" beside StartTunnel alone, to the same node.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cbridge/bridge.h"
#include "commands/connect_commands.h"
#include "commands/core_events.h"
#include "commands/state.h"
#include "desktop/file_sink.h"
#include "sdk2/core_services.h"
#include "sdk2/tunnel/event/event.h"
#include "sdk2/tunnel/tunnel_manager.h"
#include "sdk2/tunnel/wss_tunnel.h"
#include "sysproxy/testing/memory_settings.h"
#include "testnode/ws_node.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Takes every event at once and hands it to a consumer thread, which counts what arrived.
class PostingHandle : public desktop::AppHandle {
 public:
  // consumer_ is declared after every other member, so the mutex, condition variables and queue
  // exist before the thread starts running Consume.
  PostingHandle() : consumer_([this] { Consume(); }) {}
  // stop_ is set under the lock before notifying, so the consumer cannot miss the wake-up; join
  // then waits for it to count what is still queued.
  ~PostingHandle() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    consumer_.join();
  }
  // The "tunnel-connected" time is stored under the same lock as the queue, so ConnectedAt sees it
  // as soon as Emit returns; notify_one runs after the lock is released.
  void Emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::string(event), std::move(payload));
      if (event == "tunnel-connected") connected_at_ = Clock::now();
    }
    cv_.notify_one();
  }
  // Waits at most 60 s and returns the count reached, which can be below n; main reports the
  // shortfall as lost.
  std::size_t WaitDelivered(std::size_t n) {
    std::unique_lock lock(mu_);
    done_cv_.wait_for(lock, 60s, [&] { return delivered_ >= n; });
    return delivered_;
  }
  // When "tunnel-connected" was last emitted since the last Reset.
  std::optional<Clock::time_point> ConnectedAt() {
    std::lock_guard lock(mu_);
    return connected_at_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    connected_at_.reset();
  }

 private:
  void Consume() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // The consumer stops only once the queue is empty, so events emitted before destruction are
      // still counted.
      if (queue_.empty() && stop_) return;
      // Each wake-up counts the whole queue at once, so several Emits that arrive while the
      // consumer waits for the lock are counted in a single pass.
      delivered_ += queue_.size();
      queue_.clear();
      done_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::size_t delivered_ = 0;
  bool stop_ = false;
  std::optional<Clock::time_point> connected_at_;
  std::thread consumer_;
};

// Matches the EventCallback signature and does nothing: the baseline for the cost of the bus and
// its C listener alone.
void Noop(char*, char*) {}

struct Run {
  double events_per_second;
  double median_us;
};

// Events through the core's bus and its C listener into `callback`, timed one by one.
Run Forward(EventCallback callback, std::size_t n) {
  ::SetEventCallback(callback);
  std::vector<double> each;
  each.reserve(n);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    tunnelcore::event::TriggerEvent("tunnel_conned_failed", "node-a.example:443,dial refused");
    each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // nth_element puts the middle value in place without a full sort; for n = 200000 that is index
  // 100000.
  std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
  // For example, 200000 events in 0.5 s gives 400000 events per second.
  return {static_cast<double>(n) / seconds, each[each.size() / 2]};
}

// Takes a copy, so the caller's samples stay unsorted; for 30 rounds it returns index 15, the
// upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // The production logger writes to a file; here the same path to /dev/null.
  (void)desktop::log::Install(
      std::make_unique<desktop::log::FileSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  auto handle = std::make_shared<PostingHandle>();
  desktop::APP_HANDLE.Store(handle);

  constexpr std::size_t kEvents = 200000;
  const Run noop = Forward(&Noop, kEvents);
  const Run forwarded = Forward(&desktop::event_callback, kEvents);
  // Waiting for exactly kEvents presumes that only the event_callback run reaches the handle, not
  // the no-op run.
  const std::size_t delivered = handle->WaitDelivered(kEvents);
  // min keeps the unsigned subtraction from wrapping if more events than kEvents arrived.
  std::printf("events: %zu forwarded, %zu delivered to the consumer (lost %zu)\n", kEvents,
              delivered, kEvents - std::min(delivered, kEvents));
  std::printf("no-op callback:  %10.0f events/s, median %.2f us per event\n",
              noop.events_per_second, noop.median_us);
  std::printf(
      "event_callback:  %10.0f events/s, median %.2f us per event (goal >= 10000/s, "
      "< 10 us)\n",
      forwarded.events_per_second, forwarded.median_us);
  std::printf("ratio callback/no-op per event: %.2f\n", forwarded.median_us / noop.median_us);

  // Connect overhead against one WebSocket test node.
  sysproxy::testing::MemorySettings settings;
  tunnelcore::sdk2::SetLocalProxyPortForTesting(0);
  tunnelcore::tunnel::TunnelFactory factory = tunnelcore::tunnel::DefaultTunnelFactory();
  // Every WebSocket tunnel gets the test node's CA as an extra root, so TLS to the local node
  // verifies; errors pass through unchanged.
  factory.make_wss = [](const std::string& server, const std::string& token,
                        const std::string& scheme)
      -> tunnelcore::Result<std::shared_ptr<tunnelcore::tunnel::Tunnel>> {
    tunnelcore::tunnel::WssTunnelOptions options;
    options.extra_root_pems = {testnode::WsNode::CaPem()};
    auto made = tunnelcore::tunnel::NewWssTunnel(scheme + "://" + server, token, options);
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<tunnelcore::tunnel::Tunnel>(*made);
  };
  tunnelcore::tunnel::ReplaceDefaultTunnelFactory(factory);
  testnode::WsNodeOptions node_options;
  node_options.tls = true;
  auto node = testnode::WsNode::Start(node_options);
  if (!node) {
    std::printf("test node: %s\n", node.error().Text().c_str());
    return 1;
  }
  const std::string server = "wss://127.0.0.1:" + std::to_string((*node)->Port());
  desktop::ProxyConfig config;
  config.server = server;
  config.token = "test-token";
  // The first connect initialises the core; it is not counted.
  (void)desktop::start_proxy(config, desktop::ProxyState{});
  (void)desktop::stop_proxy(desktop::ProxyState{});

  constexpr int kRounds = 30;
  std::vector<double> command_ms, core_ms;
  for (int i = 0; i < kRounds; ++i) {
    // Clearing the stored time each round keeps the previous round's "tunnel-connected" from being
    // read as this round's.
    handle->Reset();
    const auto t0 = Clock::now();
    auto answer = desktop::start_proxy(config, desktop::ProxyState{});
    // Read right after start_proxy returns, so the event must be emitted before the return;
    // otherwise the round fails with "no event".
    const auto connected = handle->ConnectedAt();
    if (!answer || !connected) {
      std::printf("start_proxy did not connect: %s\n",
                  answer ? "no event" : answer.error().c_str());
      return 1;
    }
    // The command time ends when the event was emitted, not when start_proxy returned.
    command_ms.push_back(std::chrono::duration<double, std::milli>(*connected - t0).count());
    (void)desktop::stop_proxy(desktop::ProxyState{});

    // Copied into mutable strings because StartTunnel takes non-const char pointers.
    std::string servers = server;
    std::string token = "test-token";
    const auto t1 = Clock::now();
    const int result = ::StartTunnel(servers.data(), token.data());
    // The core time runs until StartTunnel returns; StopTunnel runs before the result is checked,
    // so a failed start is still stopped.
    core_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    ::StopTunnel();
    if (result != 0) {
      std::printf("StartTunnel returned %d\n", result);
      return 1;
    }
  }
  // For example, medians of 12.4 ms and 9.1 ms give an overhead of 3.3 ms, within the 5 ms goal.
  const double command = Median(command_ms), core = Median(core_ms);
  std::printf(
      "connect: start_proxy to \"tunnel-connected\" median %.2f ms, StartTunnel alone "
      "%.2f ms, overhead %.2f ms (goal within 5 ms), ratio %.2f\n",
      command, core, command - core, command / core);
  desktop::APP_HANDLE.Store(nullptr);
  return 0;
}
