#pragma once

#include <memory>
#include <string_view>

#include "pkg/error.h"
#include "sdk2/speed_ticker.h"
#include "sdk2/tunnel/event/event.h"

namespace tunnelcore::sdk2 {

using EventListener = event::EventListener;

void SetEventListener(std::shared_ptr<EventListener> listener);

// Starts the shared pool, the UDP relay and the local proxy listener; failures are events.
void Init();

// Stops what runs, restarts the speed ticker and tries the server list. Fails when the list
// cannot be used, when another start installed a tunnel meanwhile, and when a stop (or a newer
// start) came before a tunnel ran: that start ends at once and leaves no tunnel.
Status StartTunnel(std::string_view servers, std::string_view token);
void StopTunnel();

std::int64_t GetUploadSpeed();
std::int64_t GetDownloadSpeed();

// Tests only: how the facade's speed ticker waits for its next tick (null: the real 2 s) and
// what it reads as the time (null: the real clock), so a test decides when ticks come and a slow
// run never makes a tick look late. Takes effect at the ticker's next wait.
void SetSpeedTickerWaitForTesting(SpeedTicker::WaitFn wait, SpeedTicker::NowFn now = nullptr);

}  // namespace tunnelcore::sdk2
