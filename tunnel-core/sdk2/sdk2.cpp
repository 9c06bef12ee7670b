#include "sdk2/sdk2.h"

#include <atomic>
#include <mutex>

#include "sdk2/core_services.h"
#include "sdk2/speed_ticker.h"
#include "sdk2/tunnel/pool/pool.h"
#include "sdk2/tunnel/tunnel_manager.h"

namespace tunnelcore::sdk2 {
namespace {

std::atomic<std::shared_ptr<const SpeedTicker::WaitFn>>& TickerWaitForTesting() {
  static std::atomic<std::shared_ptr<const SpeedTicker::WaitFn>> wait;
  return wait;
}
std::atomic<std::shared_ptr<const SpeedTicker::NowFn>>& TickerNowForTesting() {
  static std::atomic<std::shared_ptr<const SpeedTicker::NowFn>> now;
  return now;
}

SpeedTicker& Ticker() {
  // Its task may outlive static destruction.
  static SpeedTicker* ticker = new SpeedTicker(
      [](const Signal& stop, Clock::time_point until) {
        if (auto wait = TickerWaitForTesting().load()) return (*wait)(stop, until);
        return stop.WaitUntil(until);
      },
      [] {
        if (auto now = TickerNowForTesting().load()) return (*now)();
        return Clock::now();
      },
      [](std::function<void()> task) { pool::Pool().Submit(std::move(task)); });
  return *ticker;
}

// Every start and stop takes a new generation. A start whose generation is no longer current
// (a stop or a newer start came while it tried servers) stops the tunnel it made and tries no
// further servers, so a disconnect during connecting leaves nothing running.
std::mutex generation_mu;
std::uint64_t generation = 0;

std::uint64_t NextGeneration() {
  std::lock_guard lock(generation_mu);
  return ++generation;
}

bool IsCurrent(std::uint64_t mine) {
  std::lock_guard lock(generation_mu);
  return generation == mine;
}

// The tunnel a start is starting, so a stop can cut its start short (the QUIC tunnel's Stop
// ends its dial or its wait for the authentication answer; a WebSocket tunnel's start ends by
// its own time limits and is then dropped). Guarded by generation_mu.
std::shared_ptr<tunnel::Tunnel> starting;
std::uint64_t starting_generation = 0;

// Records `made` as the tunnel that start `mine` is starting; when a stop overtook it already,
// stops it at once instead.
void RecordStarting(std::uint64_t mine, const std::shared_ptr<tunnel::Tunnel>& made) {
  {
    std::lock_guard lock(generation_mu);
    if (generation == mine) {
      starting = made;
      starting_generation = mine;
      return;
    }
  }
  made->Stop();
}

// The tunnel being started by an older start than the current generation.
std::shared_ptr<tunnel::Tunnel> TakeOvertakenStart() {
  std::lock_guard lock(generation_mu);
  if (starting_generation == generation) return nullptr;
  starting_generation = 0;
  return std::exchange(starting, nullptr);
}

void ForgetStarting(std::uint64_t mine) {
  std::lock_guard lock(generation_mu);
  if (starting_generation != mine) return;
  starting_generation = 0;
  starting = nullptr;
}

// Takes the running tunnel out only while `mine` is current (0: unconditionally).
std::shared_ptr<tunnel::Tunnel> TakeRunning(std::uint64_t mine) {
  std::lock_guard lock(generation_mu);
  if (mine != 0 && generation != mine) return nullptr;
  auto running = tunnel::GlobalTunnel();
  tunnel::SetGlobalTunnel(nullptr);
  return running;
}

}  // namespace

void SetEventListener(std::shared_ptr<EventListener> listener) {
  event::RegisterListener(std::move(listener));
}

void Init() {
  pool::Init();
  StartCoreServices();
}

void StopTunnel() {
  NextGeneration();
  Ticker().Stop();
  if (auto overtaken = TakeOvertakenStart()) overtaken->Stop();
  if (auto running = TakeRunning(0)) running->Stop();
}

Status StartTunnel(std::string_view servers, std::string_view token) {
  StopTunnel();
  const std::uint64_t mine = NextGeneration();
  Ticker().Stop();
  Ticker().Start();
  event::TriggerEvent("debug", "Init Api");
  if (tunnel::GlobalTunnel()) return Fail("tunnel already running");

  tunnel::TunnelFactory factory = tunnel::DefaultTunnelFactory();
  factory.still_wanted = [mine] { return IsCurrent(mine); };
  factory.install = [mine](std::shared_ptr<tunnel::Tunnel> started) {
    std::lock_guard lock(generation_mu);
    if (generation != mine) return false;
    tunnel::SetGlobalTunnel(std::move(started));
    return true;
  };
  factory.stop_running = [mine] {
    if (auto running = TakeRunning(mine)) running->Stop();
  };
  factory.make_quic = [make = std::move(factory.make_quic),
                       mine](const tunnel::QuicTunnelV2Config& config) {
    auto made = make(config);
    if (made) RecordStarting(mine, *made);
    return made;
  };
  Status result = tunnel::TunnelCreate(servers, token, factory);
  ForgetStarting(mine);
  return result;
}

std::int64_t GetUploadSpeed() { return uploadSpeed.load(); }
std::int64_t GetDownloadSpeed() { return downloadSpeed.load(); }

void SetSpeedTickerWaitForTesting(SpeedTicker::WaitFn wait, SpeedTicker::NowFn now) {
  TickerWaitForTesting().store(wait ? std::make_shared<const SpeedTicker::WaitFn>(std::move(wait))
                                    : nullptr);
  TickerNowForTesting().store(now ? std::make_shared<const SpeedTicker::NowFn>(std::move(now))
                                  : nullptr);
}

}  // namespace tunnelcore::sdk2
