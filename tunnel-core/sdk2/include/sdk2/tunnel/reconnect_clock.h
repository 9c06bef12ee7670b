#pragma once

#include <memory>

#include "pkg/context.h"
#include "pkg/signal.h"

namespace tunnelcore::tunnel {

// The time source of the QUIC tunnel's reconnection spacing. Production uses the steady clock;
// tests drive a manual one so the spacing rule runs without real waits.
class ReconnectClock {
 public:
  virtual ~ReconnectClock() = default;
  virtual Clock::time_point Now() const = 0;
  // Waits until Now() has reached `until` or the context has ended; true when the context ended.
  virtual bool WaitUntil(const ContextPtr& ctx, Clock::time_point until) const = 0;
};

std::shared_ptr<const ReconnectClock> SteadyReconnectClock();

}  // namespace tunnelcore::tunnel
