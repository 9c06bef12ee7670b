#pragma once

#include "quic/congestion_controller.h"

namespace quic {

// The NewReno controller of RFC 9002 Appendix B, which a connection runs until another one is
// installed. Recovery periods are told apart by packet number: a loss of a packet sent after
// recovery began starts a new one. No pacing.
class NewReno final : public CongestionController {
 public:
  explicit NewReno(ByteCount max_datagram_size = 1200);

  bool CanSend(ByteCount bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return in_recovery_; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                         ByteCount prior_in_flight) override;
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const AckedPacket> acked_packets,
                           std::span<const LostPacket> lost_packets) override;
  void OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RttStatsSource*) override {}
  Time TimeUntilSend(ByteCount) override { return kNever; }

  ByteCount SlowStartThreshold() const { return ssthresh_; }
  // Every packet over a span of three PTOs was lost (RFC 9002 section 7.6): back to the minimum
  // window, out of recovery, with the threshold the losses already set.
  void OnPersistentCongestion();

 private:
  ByteCount MinimumWindow() const { return 2 * max_datagram_size_; }

  ByteCount max_datagram_size_;
  ByteCount cwnd_;
  ByteCount ssthresh_;
  ByteCount bytes_acked_in_avoidance_ = 0;
  bool in_recovery_ = false;
  PacketNumber recovery_start_ = kInvalidPacketNumber;
  PacketNumber largest_sent_ = kInvalidPacketNumber;
};

}  // namespace quic
