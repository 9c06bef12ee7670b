/*
 * Puts a congestion controller into a connection's slot: either BBR, sized by the peer's address
 * kind, or a fixed-rate sender whose rate is within range.
 */
#include "extras/congestion-core/congestion/utils/utils.h"

namespace tunnelcore::congestion {

quic::ByteCount GetInitialPacketSize(RemoteAddressKind kind) {
  return kind == RemoteAddressKind::kUdp ? 1'280 : 1'200;
}

void UseBBR(ControllerSlot& conn, bbr::BbrOptions options) {
  const quic::ByteCount size = GetInitialPacketSize(conn.RemoteKind());
  // Windows are counted in datagrams: for a UDP peer, 1,280-byte datagrams give a 40,960-byte
  // initial window and a 25,600,000-byte maximum.
  conn.SetCongestionController(bbr::newBbrSender(size, kInitialWindowPackets * size,
                                                 kMaxWindowPackets * size, std::move(options)));
}

Status UseFixedRate(ControllerSlot& conn, std::uint64_t bytes_per_second,
                    fixedrate::FixedRateOptions options) {
  // IsAcceptedFixedRate passes zero, so zero is refused here; a refused rate leaves the slot
  // untouched.
  if (bytes_per_second == 0 || !IsAcceptedFixedRate(bytes_per_second)) {
    return Failf("fixed rate {} out of range: 1 to {} bytes per second", bytes_per_second,
                 kMaxFixedRate);
  }
  conn.SetCongestionController(fixedrate::NewFixedRateSender(
      static_cast<std::int64_t>(bytes_per_second), std::move(options)));
  return Ok();
}

}  // namespace tunnelcore::congestion
