#pragma once

#include <chrono>
#include <thread>

namespace testing_fixtures {

// The limit for a step that takes milliseconds on loopback (a connect, a TLS handshake): it only
// ends a failing run, and under a sanitizer on a crowded machine such a step may take seconds.
inline constexpr std::chrono::seconds kLoopbackStepLimit{60};

// Looks at `done` every millisecond until it holds or `limit` has passed; true when it held.
// For tests that wait on another thread's work: the limit only bounds a failing run, a passing
// one returns as soon as the condition holds.
template <typename Predicate>
bool WaitFor(Predicate&& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_fixtures
