#pragma once

#include <cstdint>
#include <vector>

#include "frame/frame.h"
#include "recovery/sent_packet.h"
#include "stream/interval_set.h"

namespace quic {

// What we received in one packet-number space and when it is to be acknowledged: the received
// packet numbers (the newest kMaxRanges ranges of them), the largest with its arrival time, and
// whether an ACK is due now, at a deadline, or may ride along with other frames.
class AckTracker {
 public:
  static constexpr std::size_t kMaxRanges = 32;
  static constexpr Duration kMaxAckDelay = std::chrono::milliseconds(25);
  // Acknowledgments in a long flow: from this 1-RTT packet number on, every kBulkAckEvery-th
  // ack-eliciting packet, or after a quarter of the minimum RTT (not below kMinBulkAckDelay).
  static constexpr PacketNumber kBulkAckAfter = 100;
  static constexpr int kBulkAckEvery = 10;
  static constexpr Duration kMinBulkAckDelay = std::chrono::milliseconds(1);
  static constexpr std::uint64_t kAckDelayExponent = 3;

  explicit AckTracker(PacketSpace space) : space_(space) {}

  PacketNumber Largest() const { return largest_; }
  // Seen already, or below the oldest number still tracked.
  bool IsDuplicate(PacketNumber number) const {
    const auto pn = static_cast<std::uint64_t>(number);
    return pn < floor_ || received_.Contains(pn);
  }
  // Records a processed packet. ack_immediately: one of its frames wants an ACK at once;
  // min_rtt: zero while there is no sample.
  void OnPacketReceived(PacketNumber number, bool ack_eliciting, bool ack_immediately,
                        Duration min_rtt, Time now);

  // Something new waits to be acknowledged.
  bool AckPending() const { return ack_pending_; }
  // An ACK goes into the packet being built: it is due, or (may_elicit) the packet carries
  // other frames anyway. Outside the 1-RTT space every pending ACK goes at once.
  bool AckDue(bool may_elicit, Time now) const {
    return ack_pending_ && (ack_now_ || space_ != PacketSpace::kApplication ||
                            (ack_deadline_ != kNever && now >= ack_deadline_) || may_elicit);
  }
  // When the delayed ACK falls due; kNever when none waits.
  Time Deadline() const { return ack_pending_ ? ack_deadline_ : kNever; }
  void OnTimer(Time now) {
    if (ack_pending_ && ack_deadline_ != kNever && now >= ack_deadline_) ack_now_ = true;
  }

  // Writes an ACK frame of as many of the newest ranges as fit and records it in sent; false
  // when none fits or nothing was received.
  bool WriteAck(wire::Writer& w, std::vector<SentFrame>& sent, Time now);

  // The space's keys are gone: forget everything.
  void Reset() { *this = AckTracker(space_); }

 private:
  PacketSpace space_;
  IntervalSet received_;
  PacketNumber largest_ = kInvalidPacketNumber;
  // Packets below this are no longer tracked and are treated as duplicates.
  std::uint64_t floor_ = 0;
  Time largest_time_ = kNever;
  int unacked_eliciting_ = 0;
  bool ack_now_ = false;
  Time ack_deadline_ = kNever;
  bool ack_pending_ = false;
};

}  // namespace quic
