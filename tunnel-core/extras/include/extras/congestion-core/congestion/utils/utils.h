#pragma once

#include <cstdint>
#include <memory>

#include "extras/congestion-core/internal/congestion/bbr/bbr_sender.h"
#include "extras/congestion-core/internal/congestion/fixedrate/fixedrate.h"
#include "pkg/error.h"
#include "quic/congestion_controller.h"

namespace tunnelcore::congestion {

// What kind of address a connection's peer has: datagram paths over UDP start with larger
// packets than any other kind.
enum class RemoteAddressKind { kUdp, kOther };

// A live QUIC connection as the install functions see it: its peer's kind of address, and the
// operation that replaces its congestion controller (the connection takes ownership and from
// then on drives the controller; the controller never calls back).
class ControllerSlot {
 public:
  virtual ~ControllerSlot() = default;
  virtual RemoteAddressKind RemoteKind() const = 0;
  virtual void SetCongestionController(std::unique_ptr<quic::CongestionController> controller) = 0;
};

// The largest fixed rate accepted, in bytes per second (about 8.8 Tbit/s). Above it the
// controller's burst and window arithmetic would leave its signed 64-bit range, and from 2^63
// the rate itself would turn negative and stall the tunnel.
inline constexpr std::uint64_t kMaxFixedRate = std::uint64_t{1} << 40;

// Whether a configured send rate may be used: 0 (no fixed rate, BBR) up to kMaxFixedRate. The
// tunnel settings refuse any other value as they refuse one that does not parse.
constexpr bool IsAcceptedFixedRate(std::uint64_t bytes_per_second) {
  return bytes_per_second <= kMaxFixedRate;
}

// 1,280 bytes for a UDP peer (IPv4 or IPv6), 1,200 for any other kind.
quic::ByteCount GetInitialPacketSize(RemoteAddressKind kind);

inline constexpr quic::ByteCount kInitialWindowPackets = 32;
inline constexpr quic::ByteCount kMaxWindowPackets = 20'000;

// Installs a BBR sender sized for the connection's first datagrams: a window of 32 of them, at
// most 20,000.
void UseBBR(ControllerSlot& conn, bbr::BbrOptions options = {});

// Installs a fixed-rate sender for `bytes_per_second`. A rate of 0 or above kMaxFixedRate is
// refused with an error and installs nothing.
Status UseFixedRate(ControllerSlot& conn, std::uint64_t bytes_per_second,
                    fixedrate::FixedRateOptions options = {});

}  // namespace tunnelcore::congestion
