#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ccmatrix {

// One cell's emulated path: the upload direction is rate-limited, queued and lossy; both
// directions carry half the round trip.
struct PathSpec {
  std::uint64_t rate_bits_per_second = 0;
  std::chrono::microseconds rtt{0};
  double loss = 0;  // share of upload packets dropped
  std::size_t queue_bytes = 0;
};

// What one upload achieved while measured.
struct CellResult {
  bool ok = false;
  std::string error;
  double goodput_bits_per_second = 0;
  double rtt_ms = 0;      // mean smoothed RTT under load
  double min_rtt_ms = 0;  // least RTT seen
};

}  // namespace ccmatrix
