/*
 * Keeps a NewReno congestion window. In slow start each acknowledgment grows the window by the
 * bytes it acked; after that it grows by one datagram per window's worth of acked bytes. A loss
 * halves the window and opens a recovery period, which lasts until a packet sent after the loss is
 * acknowledged. OnPacketSent must see every sent number, because largest_sent_ marks where
 * recovery ends. OnCongestionEventEx applies losses before acknowledgments, so acks in the same
 * batch for packets sent before the recovery do not grow the halved window.
 */
#include "recovery/new_reno.h"

#include <algorithm>
#include <limits>

namespace quic {
namespace {

// Ten datagrams, capped at the larger of 14720 and two datagrams: 1200 gives min(12000, 14720) =
// 12000, while 1500 gives min(15000, 14720) = 14720.
ByteCount InitialWindow(ByteCount mds) {
  return std::min<ByteCount>(10 * mds, std::max<ByteCount>(14720, 2 * mds));
}

}  // namespace

NewReno::NewReno(ByteCount max_datagram_size)
    : max_datagram_size_(max_datagram_size),
      cwnd_(InitialWindow(max_datagram_size)),
      ssthresh_(std::numeric_limits<ByteCount>::max()) {}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  // Only growth is applied; an equal or smaller size changes nothing.
  if (size <= max_datagram_size_) return;
  // A window still at the old initial value is rescaled to the new size's initial value; any other
  // window is only raised to the new two-datagram minimum.
  bool at_initial = cwnd_ == InitialWindow(max_datagram_size_);
  max_datagram_size_ = size;
  if (at_initial) cwnd_ = InitialWindow(size);
  cwnd_ = std::max(cwnd_, MinimumWindow());
}

void NewReno::OnPacketSent(Time, ByteCount, PacketNumber number, ByteCount, bool) {
  largest_sent_ = std::max(largest_sent_, number);
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount acked_bytes, ByteCount, Time) {
  // Acking a packet sent after recovery began ends recovery; until then acks leave the window
  // alone.
  if (in_recovery_ && number > recovery_start_) in_recovery_ = false;
  if (in_recovery_) return;
  if (cwnd_ < ssthresh_) {
    cwnd_ += acked_bytes;
    return;
  }
  bytes_acked_in_avoidance_ += acked_bytes;
  // With cwnd 12000 and 1200-byte acks, the tenth ack adds 1200 and the counter drops back by
  // 12000, so any excess carries over.
  if (bytes_acked_in_avoidance_ >= cwnd_) {
    bytes_acked_in_avoidance_ -= cwnd_;
    cwnd_ += max_datagram_size_;
  }
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // A loss of a packet sent before the current recovery began is part of the same event.
  if (in_recovery_ && number <= recovery_start_) return;
  // Even after recovery has ended, a late loss of a packet sent before that recovery began opens
  // no new one.
  if (!in_recovery_ && recovery_start_ != kInvalidPacketNumber && number <= recovery_start_) {
    return;
  }
  in_recovery_ = true;
  // Recovery covers everything sent so far, so only a loss numbered above this starts another.
  recovery_start_ = largest_sent_;
  // Halves the window but never below two datagrams: 12000 becomes 6000.
  ssthresh_ = std::max(cwnd_ / 2, MinimumWindow());
  cwnd_ = ssthresh_;
  bytes_acked_in_avoidance_ = 0;
}

void NewReno::OnPersistentCongestion() {
  // ssthresh_ is left where the losses set it.
  cwnd_ = MinimumWindow();
  in_recovery_ = false;
  bytes_acked_in_avoidance_ = 0;
}

void NewReno::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                  std::span<const AckedPacket> acked,
                                  std::span<const LostPacket> lost) {
  for (const auto& l : lost) OnCongestionEvent(l.packet_number, l.bytes_lost, prior_in_flight);
  for (const auto& a : acked) {
    OnPacketAcked(a.packet_number, a.bytes_acked, prior_in_flight, event_time);
  }
}

}  // namespace quic
