#include "connection/ack_tracker.h"

#include <algorithm>
#include <array>

namespace quic {

void AckTracker::OnPacketReceived(PacketNumber number, bool ack_eliciting, bool ack_immediately,
                                  Duration min_rtt, Time now) {
  const auto pn = static_cast<std::uint64_t>(number);
  const bool out_of_order = largest_ != kInvalidPacketNumber && number != largest_ + 1;
  received_.Add(pn, pn + 1);
  if (received_.Count() > kMaxRanges) {
    received_.KeepHighest(kMaxRanges);
    floor_ = received_.First()->first;
  }
  if (number > largest_) {
    largest_ = number;
    largest_time_ = now;
  }
  if (!ack_eliciting) return;
  ack_pending_ = true;
  ++unacked_eliciting_;
  // Every second ack-eliciting packet is acknowledged at first; in a long flow with a measured
  // round trip, every kBulkAckEvery-th, or a quarter of the minimum RTT after the first one
  // waiting: far fewer ACKs for the peer to process and for us to send (RFC 9000 section
  // 13.2.2 leaves the choice open), and still several per round trip.
  const bool application = space_ == PacketSpace::kApplication;
  const bool bulk = application && number >= kBulkAckAfter && min_rtt > Duration::zero();
  const int every = bulk ? kBulkAckEvery : 2;
  if (!application || unacked_eliciting_ >= every || out_of_order || ack_immediately) {
    ack_now_ = true;
  } else if (ack_deadline_ == kNever) {
    const Duration delay =
        bulk ? std::clamp<Duration>(min_rtt / 4, kMinBulkAckDelay, kMaxAckDelay) : kMaxAckDelay;
    ack_deadline_ = now + delay;
  }
}

bool AckTracker::WriteAck(wire::Writer& w, std::vector<SentFrame>& sent, Time now) {
  if (received_.Empty()) return false;
  std::array<frame::AckRange, kMaxRanges> ranges;
  std::size_t n = 0;
  const auto& map = received_.Ranges();
  for (auto it = map.rbegin(); it != map.rend() && n < ranges.size(); ++it) {
    ranges[n++] = frame::AckRange{it->first, it->second - 1};
  }
  std::uint64_t delay = 0;
  if (space_ == PacketSpace::kApplication && largest_time_ != kNever && now > largest_time_) {
    delay =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - largest_time_).count()) >>
        kAckDelayExponent;
  }
  while (n > 0 && frame::AckSize(std::span(ranges).first(n), delay) > w.Remaining()) --n;
  if (n == 0) return false;
  frame::WriteAck(w, std::span(ranges).first(n), delay);
  sent.push_back(SentFrame::Ack(static_cast<std::uint64_t>(largest_)));
  ack_pending_ = false;
  ack_now_ = false;
  unacked_eliciting_ = 0;
  ack_deadline_ = kNever;
  return true;
}

}  // namespace quic
