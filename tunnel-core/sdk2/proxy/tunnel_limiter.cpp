#include "sdk2/proxy/tunnel_limiter.h"

#include <memory>

namespace tunnelcore::proxy {

Status TunnelLimiter::Acquire(Clock::duration timeout) {
  attempts_.fetch_add(1);
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, timeout, [this] { return taken_ < limit_; })) {
    refusals_.fetch_add(1);
    return Fail("connection limit exceeded");
  }
  ++taken_;
  in_use_.fetch_add(1);
  return Ok();
}

void TunnelLimiter::Release() {
  {
    std::lock_guard lock(mu_);
    if (taken_ == 0) return;  // a release without a slot must not make room beyond the limit
    --taken_;
  }
  in_use_.fetch_sub(1);
  freed_.notify_one();
}

std::shared_ptr<TunnelLimiter> NewTunnelLimiter(std::int64_t limit) {
  return std::make_shared<TunnelLimiter>(limit);
}

std::shared_ptr<TunnelLimiter> SharedTunnelLimiter() {
  static const std::shared_ptr<TunnelLimiter> limiter = NewTunnelLimiter(64);
  return limiter;
}

TunnelLimiter& tunnelLimiter() { return *SharedTunnelLimiter(); }

}  // namespace tunnelcore::proxy
