#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tunnelcore::congestion {

// A rate in bits per second as "%.2f" and the largest of bps, Kbps, Mbps, Gbps that leaves the
// number at 1,000 or less ("12.50 Mbps").
std::string SpeedText(std::uint64_t bits_per_second);

// The shortest text of a duration with its unit: "0s", "750ns", "1.5µs", "35.2ms", "1.5s",
// "2m3s", "1h0m0.25s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tunnelcore::congestion
