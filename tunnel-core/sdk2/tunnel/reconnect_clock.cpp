/*
 * Provides the production reconnect clock: Now reads the steady clock, and WaitUntil defers to the
 * context's own deadline wait.
 */
#include "sdk2/tunnel/reconnect_clock.h"

namespace tunnelcore::tunnel {
namespace {

class SteadyClock final : public ReconnectClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool WaitUntil(const ContextPtr& ctx, Clock::time_point until) const override {
    return ctx->WaitUntil(until);
  }
};

}  // namespace

std::shared_ptr<const ReconnectClock> SteadyReconnectClock() {
  // Built once, then shared by every caller.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace tunnelcore::tunnel
