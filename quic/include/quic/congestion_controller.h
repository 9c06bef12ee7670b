#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace quic {

// Byte counts and packet numbers are signed 64-bit; -1 is no packet number.
using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;

// Durations and clock readings in nanoseconds. Time{} (zero) means never.
using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
inline constexpr Time kNever = Time{};

struct AckedPacket {
  PacketNumber packet_number;
  ByteCount bytes_acked;
  Time receive_time;
};

struct LostPacket {
  PacketNumber packet_number;
  ByteCount bytes_lost;
};

// The connection's round-trip statistics, read on demand; 0 until measured.
class RttStatsSource {
 public:
  virtual ~RttStatsSource() = default;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration MinRTT() const = 0;
};

// The congestion controller a connection drives. Every call comes from the connection's own
// thread, one at a time:
//  - before building an ack-eliciting packet: CanSend(bytes in flight), then
//    HasPacingBudget(now); when either says no, a timer at TimeUntilSend;
//  - after sending it: OnPacketSent with the bytes in flight before it;
//  - per received ACK frame, after the RTT statistics and loss detection: one
//    OnCongestionEventEx with the newly acked packets in ascending order and the lost ones
//    (never both empty); a loss-only event when the loss timer fires;
//  - SetRTTStatsProvider right after installation; SetMaxDatagramSize only with a larger size.
class CongestionController {
 public:
  virtual ~CongestionController() = default;

  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   std::span<const AckedPacket> acked_packets,
                                   std::span<const LostPacket> lost_packets) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual void SetRTTStatsProvider(const RttStatsSource* rtt_stats) = 0;
  // When the next packet may go; kNever (zero) means now.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

}  // namespace quic
