/*
 * Converts between bandwidth in bits per second and byte counts over nanosecond durations, doing
 * the arithmetic in 128 bits and saturating the result.
 */
#include "extras/congestion-core/internal/congestion/bbr/bandwidth.h"

#include "../common/saturate.h"

namespace tunnelcore::congestion::bbr {

Bandwidth BandwidthFromDelta(quic::ByteCount bytes, quic::Duration delta) {
  if (delta.count() <= 0) return kInfiniteBandwidth;
  if (bytes <= 0) return 0;
  // Bytes per second is truncated before the multiply by 8, so 1,000 bytes in 3 ns gives
  // 333,333,333,333 × 8 bits per second.
  const Uint128 bytes_per_second = Uint128(bytes) * 1'000'000'000 / Uint128(delta.count());
  return SaturateUnsigned<Bandwidth>(bytes_per_second * 8);
}

quic::ByteCount bytesFromBandwidthAndTimeDelta(Bandwidth bw, quic::Duration delta) {
  return Saturate<quic::ByteCount>(Int128(bw) * delta.count() / 8'000'000'000);
}

}  // namespace tunnelcore::congestion::bbr
