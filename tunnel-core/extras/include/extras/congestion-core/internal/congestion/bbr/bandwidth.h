#pragma once

#include <cstdint>
#include <limits>

#include "quic/congestion_controller.h"

namespace tunnelcore::congestion::bbr {

// Bits per second.
using Bandwidth = std::uint64_t;
using RoundTripCount = std::uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
// No RTT sample.
inline constexpr quic::Duration kInfiniteRtt = quic::Duration::max();

// The rate of `bytes` delivered over `delta`: bytes × 10^9 / delta in whole bytes per second,
// then times 8, saturating at kInfiniteBandwidth. A delta of 0 or less is infinitely fast.
Bandwidth BandwidthFromDelta(quic::ByteCount bytes, quic::Duration delta);

// The bytes a bandwidth delivers in `delta`: bw × delta / (8 × 10^9), truncated and clamped into
// the signed 64-bit range.
quic::ByteCount bytesFromBandwidthAndTimeDelta(Bandwidth bw, quic::Duration delta);

}  // namespace tunnelcore::congestion::bbr
