/*
 * Tracks sent packets per packet space, turns ACK frames into acknowledgments, RTT samples and
 * losses, and arms a single timer for either the loss deadline or the probe timeout. OnPacketSent
 * appends ack-eliciting packets to the space's deque. OnAckReceived validates the frame, settles
 * newly acknowledged packets, runs DetectLost and reports acked and lost packets to the controller
 * as one event, gathered in shared scratch vectors. Settled packets stay in the deque as gaps
 * until they reach its front. The frame lists of settled or untracked packets are kept, up to a
 * bound, for reuse by TakeFrameList. Calls that change flight or loss deadlines end by rearming
 * the timer through SetTimer.
 */
#include "recovery/loss_detection.h"

#include <algorithm>

#include "recovery/new_reno.h"

namespace quic {
namespace {

// Caps how many frame lists are held for reuse; beyond it their storage is freed.
constexpr std::size_t kMaxSpareFrameLists = 4096;
constexpr std::uint64_t kAckType = frame::TypeCode(frame::FrameType::kAck);

}  // namespace

LossDetection::LossDetection(RecoveryHandler& handler) : handler_(handler) {
  // Installs the built-in controller, so controller_ is never null.
  SetController(nullptr);
}

LossDetection::~LossDetection() = default;

void LossDetection::SetController(std::unique_ptr<CongestionController> controller) {
  // Cleared first, so a replacement controller does not leave a pointer to the old NewReno.
  new_reno_ = nullptr;
  if (controller) {
    controller_ = std::move(controller);
  } else {
    auto reno = std::make_unique<NewReno>();
    new_reno_ = reno.get();
    controller_ = std::move(reno);
  }
  controller_->SetRTTStatsProvider(&rtt_);
  // A datagram size raised before this call carries over to the new controller; 1200 is the
  // starting value.
  if (max_datagram_size_ > 1200) controller_->SetMaxDatagramSize(max_datagram_size_);
}

void LossDetection::SetMaxDatagramSize(ByteCount size) {
  // Only increases take effect.
  if (size <= max_datagram_size_) return;
  max_datagram_size_ = size;
  controller_->SetMaxDatagramSize(size);
}

std::vector<SentFrame> LossDetection::TakeFrameList() {
  if (spare_frame_lists_.empty()) return {};
  auto v = std::move(spare_frame_lists_.back());
  spare_frame_lists_.pop_back();
  // The vector is emptied but keeps its capacity, which is the point of reuse.
  v.clear();
  return v;
}

void LossDetection::OnPacketSent(PacketSpace space, SentPacket packet) {
  Space& s = spaces_[Idx(space)];
  // Non-eliciting packets, and any packet in a discarded space, are not tracked; only their frame
  // storage is kept.
  if (!packet.ack_eliciting || s.discarded) {
    if (spare_frame_lists_.size() < kMaxSpareFrameLists) {
      spare_frame_lists_.push_back(std::move(packet.frames));
    }
    return;
  }
  packet.in_flight = true;
  // The controller is told the bytes in flight before this packet, so the first packet reports 0.
  const ByteCount prior = bytes_in_flight_;
  bytes_in_flight_ += packet.size;
  ++s.ack_eliciting_in_flight;
  s.last_ack_eliciting_sent = packet.time_sent;
  const Time t = packet.time_sent;
  controller_->OnPacketSent(t, prior, packet.number, packet.size, true);
  // The binary searches assume the deque is ascending, which appending keeps only if packets are
  // recorded in packet-number order.
  s.sent.push_back(std::move(packet));
  SetTimer(t);
}

void LossDetection::SkipPacketNumber(PacketSpace space) {
  Space& s = spaces_[Idx(space)];
  // Once kMaxSkipped numbers are held, the oldest is forgotten, and an ACK of it is no longer
  // refused.
  if (s.skipped.size() == kMaxSkipped) s.skipped.pop_front();
  s.skipped.push_back(s.next_pn++);
}

SentPacket* LossDetection::Find(Space& s, PacketNumber pn) {
  auto it = std::lower_bound(s.sent.begin(), s.sent.end(), pn,
                             [](const SentPacket& p, PacketNumber n) { return p.number < n; });
  if (it == s.sent.end() || it->number != pn) return nullptr;
  return &*it;
}

void LossDetection::Settle(Space& s, SentPacket& p) {
  // Only an in-flight packet is subtracted, so bytes_in_flight_ and the per-space count drop once
  // per packet.
  if (p.in_flight) {
    bytes_in_flight_ -= p.size;
    --s.ack_eliciting_in_flight;
    p.in_flight = false;
  }
  p.settled = true;
  if (spare_frame_lists_.size() < kMaxSpareFrameLists) {
    spare_frame_lists_.push_back(std::move(p.frames));
  }
  p.frames = {};
}

void LossDetection::PopSettled(Space& s) {
  while (!s.sent.empty() && s.sent.front().settled) s.sent.pop_front();
}

std::expected<void, TransportError> LossDetection::OnAckReceived(PacketSpace space,
                                                                 const frame::Ack& ack,
                                                                 Duration ack_delay, Time now) {
  Space& s = spaces_[Idx(space)];
  // A largest equal to next_pn is refused as well, since that number was never allocated.
  if (static_cast<PacketNumber>(ack.largest) >= s.next_pn) {
    return std::unexpected(TransportError{TransportErrorCode::kProtocolViolation, kAckType,
                                          "acknowledgment of a packet never sent"});
  }
  if (!s.skipped.empty()) {
    bool skipped_acked = false;
    // Every range is compared with every remembered skipped number, and any hit refuses the whole
    // frame.
    ack.ForEachRange([&](frame::AckRange r) {
      for (PacketNumber pn : s.skipped) {
        skipped_acked = skipped_acked || (static_cast<PacketNumber>(r.smallest) <= pn &&
                                          pn <= static_cast<PacketNumber>(r.largest));
      }
    });
    if (skipped_acked) {
      return std::unexpected(TransportError{TransportErrorCode::kProtocolViolation, kAckType,
                                            "acknowledgment of a skipped packet number"});
    }
  }
  // Validity is checked even for a discarded space, but nothing more happens there.
  if (s.discarded) return {};
  // An ACK outside the Initial space counts as address validation, which later lets an ACK reset
  // the probe backoff.
  if (space != PacketSpace::kInitial) peer_validated_ = true;
  const ByteCount prior_in_flight = bytes_in_flight_;

  // Newly acknowledged packets, gathered largest range first, then put in ascending order.
  std::vector<SentPacket*>& acked = acked_ptr_scratch_;
  acked.clear();
  // Ranges come largest first. Each range is collected ascending from its lower bound and then
  // reversed, making the whole list descending, and one final reverse makes it ascending. For
  // example, ranges [8,9] and [5,6] collect as 9,8,6,5 and end as 5,6,8,9.
  ack.ForEachRange([&](frame::AckRange r) {
    auto lo = std::lower_bound(s.sent.begin(), s.sent.end(), static_cast<PacketNumber>(r.smallest),
                               [](const SentPacket& p, PacketNumber n) { return p.number < n; });
    std::size_t first = acked.size();
    for (auto it = lo; it != s.sent.end() && it->number <= static_cast<PacketNumber>(r.largest);
         ++it) {
      // Skipping packets already settled by an earlier ACK or a loss means a duplicate ACK finds
      // nothing.
      if (!it->settled) acked.push_back(&*it);
    }
    std::reverse(acked.begin() + static_cast<std::ptrdiff_t>(first), acked.end());
  });
  // Nothing was newly acknowledged, so there is no RTT sample, no event and no timer change.
  if (acked.empty()) return {};
  std::reverse(acked.begin(), acked.end());

  s.largest_acked = std::max<PacketNumber>(s.largest_acked, ack.largest);
  SentPacket* largest = acked.back();
  // RTT is sampled only when the frame's largest number is among the newly acknowledged packets.
  if (largest->number == static_cast<PacketNumber>(ack.largest)) {
    if (first_rtt_sample_ == kNever) first_rtt_sample_ = now;
    // Ack delay is ignored in the Initial space.
    rtt_.Update(now - largest->time_sent,
                space == PacketSpace::kInitial ? Duration::zero() : ack_delay, handshake_confirmed_,
                max_ack_delay_);
    handler_.OnRttUpdated(rtt_);
  }
  for (SentPacket* p : acked) {
    acked_scratch_.push_back(AckedPacket{p->number, p->size, now});
    handler_.OnPacketAcked(space, *p);
    p->acked = true;
    Settle(s, *p);
  }
  // The order matters. Acked packets are settled first, so that DetectLost sees them and they
  // break persistent-congestion runs. A single event then carries both lists, and the window can
  // collapse only after that event.
  const bool persistent = DetectLost(space, now);
  EmitCongestionEvent(prior_in_flight, now);
  if (persistent) OnPersistentCongestion();
  // The backoff is reset only once the peer has validated the address.
  if (peer_validated_) pto_count_ = 0;
  PopSettled(s);
  SetTimer(now);
  return {};
}

bool LossDetection::DetectLost(PacketSpace space, Time now) {
  Space& s = spaces_[Idx(space)];
  s.loss_time = kNever;
  // Until something is acknowledged in this space, nothing can be declared lost.
  if (s.largest_acked == kInvalidPacketNumber) return false;
  const Duration loss_delay = rtt_.LossDelay();
  // Any packet sent at or before this time is lost by the time threshold.
  const Time lost_send_time = now - loss_delay;
  // Persistent congestion: two packets lost now, sent further apart than the duration below,
  // with nothing acknowledged in between and an RTT sample before both (RFC 9002 section 7.6).
  // Judged within one space, where all data flows once the handshake is done.
  const Duration persistent_duration = kPersistentCongestionThreshold * CurrentPto();
  Time run_start = kNever;
  bool persistent = false;
  for (SentPacket& p : s.sent) {
    // Only packets numbered below the largest acknowledged can be declared lost.
    if (p.number > s.largest_acked) break;
    if (p.settled) {
      // A packet acknowledged between two lost ones breaks the run, while one settled as lost
      // keeps it going.
      if (p.acked) run_start = kNever;
      continue;
    }
    // A packet is lost by time, or by lying kPacketThreshold or more numbers below the largest
    // acknowledged. With largest 5, packet 2 (5 - 2 = 3) goes, while 3 and 4 wait.
    if (p.time_sent <= lost_send_time || s.largest_acked - p.number >= kPacketThreshold) {
      // A lost path MTU probe is no sign of congestion.
      if (!p.pmtu_probe) {
        // Only losses sent after the first RTT sample count. run_start holds the earliest of them,
        // and a later loss sent more than persistent_duration after it marks persistent
        // congestion.
        if (first_rtt_sample_ != kNever && p.time_sent > first_rtt_sample_) {
          if (run_start == kNever) {
            run_start = p.time_sent;
          } else if (p.time_sent - run_start > persistent_duration) {
            persistent = true;
          }
        }
        // A lost probe is still reported to the handler and settled, but it stays out of the
        // controller's loss list.
        lost_scratch_.push_back(LostPacket{p.number, p.size});
      }
      handler_.OnPacketLost(space, p);
      Settle(s, p);
    } else {
      // An outstanding packet not yet lost ends the run and sets the space's loss deadline to its
      // send time plus loss_delay, keeping the earliest.
      run_start = kNever;
      Time t = p.time_sent + loss_delay;
      if (s.loss_time == kNever || t < s.loss_time) s.loss_time = t;
    }
  }
  PopSettled(s);
  return persistent;
}

void LossDetection::OnPersistentCongestion() {
  rtt_.ResetMinToLatest();
  if (new_reno_) new_reno_->OnPersistentCongestion();
}

void LossDetection::EmitCongestionEvent(ByteCount prior_in_flight, Time now) {
  if (acked_scratch_.empty() && lost_scratch_.empty()) return;
  controller_->OnCongestionEventEx(prior_in_flight, now, acked_scratch_, lost_scratch_);
  acked_scratch_.clear();
  lost_scratch_.clear();
}

Duration LossDetection::CurrentPto() const { return rtt_.PtoBase() + max_ack_delay_; }

std::pair<Time, PacketSpace> LossDetection::PtoTimeAndSpace(Time now) const {
  // Exponential backoff multiplies the base by 2^pto_count; the exponent is capped at 20 so the
  // shift stays in range.
  Duration duration = rtt_.PtoBase() * (1 << std::min(pto_count_, 20));
  bool any = false;
  for (const Space& s : spaces_) any = any || s.ack_eliciting_in_flight > 0;
  if (!any) {
    // The client keeps probing until the server has validated its address, or it could
    // deadlock on the amplification limit.
    PacketSpace sp = spaces_[Idx(PacketSpace::kInitial)].discarded ? PacketSpace::kHandshake
                                                                   : PacketSpace::kInitial;
    return {now + duration, sp};
  }
  Time best = kNever;
  PacketSpace best_space = PacketSpace::kInitial;
  for (int i = 0; i < kPacketSpaces; ++i) {
    const Space& s = spaces_[i];
    if (s.ack_eliciting_in_flight == 0) continue;
    Duration d = duration;
    if (i == Idx(PacketSpace::kApplication)) {
      // Leaves the loop at the application space until the handshake is confirmed.
      if (!handshake_confirmed_) break;
      // max_ack_delay is backed off by the same factor as the base.
      d += max_ack_delay_ * (1 << std::min(pto_count_, 20));
    }
    Time t = s.last_ack_eliciting_sent + d;
    if (best == kNever || t < best) {
      best = t;
      best_space = static_cast<PacketSpace>(i);
    }
  }
  return {best, best_space};
}

void LossDetection::SetTimer(Time now) {
  Time earliest_loss = kNever;
  for (const Space& s : spaces_) {
    if (s.loss_time != kNever && (earliest_loss == kNever || s.loss_time < earliest_loss)) {
      earliest_loss = s.loss_time;
    }
  }
  // A pending loss deadline takes precedence over the probe timeout.
  if (earliest_loss != kNever) {
    timer_ = earliest_loss;
    return;
  }
  bool any = false;
  for (const Space& s : spaces_) any = any || s.ack_eliciting_in_flight > 0;
  // With nothing in flight, the timer is disarmed only after peer validation; before that, the
  // probe timer stays armed.
  if (!any && peer_validated_) {
    timer_ = kNever;
    return;
  }
  timer_ = PtoTimeAndSpace(now).first;
}

void LossDetection::OnTimeout(Time now) {
  // A call before the deadline, or with no timer armed, does nothing.
  if (timer_ == kNever || now < timer_) return;
  for (int i = 0; i < kPacketSpaces; ++i) {
    // Each call handles only the first space whose loss deadline is due; SetTimer rearms the timer
    // for the rest.
    if (spaces_[i].loss_time != kNever && spaces_[i].loss_time <= now) {
      const ByteCount prior = bytes_in_flight_;
      const bool persistent = DetectLost(static_cast<PacketSpace>(i), now);
      EmitCongestionEvent(prior, now);
      if (persistent) OnPersistentCongestion();
      SetTimer(now);
      return;
    }
  }
  // A loss deadline is pending but not yet due, so the timer is rearmed rather than a probe sent.
  if (spaces_[0].loss_time != kNever || spaces_[1].loss_time != kNever ||
      spaces_[2].loss_time != kNever) {
    SetTimer(now);
    return;
  }
  PacketSpace space = PtoTimeAndSpace(now).second;
  // The backoff count grows before rearming, so the next probe deadline is twice as far off.
  ++pto_count_;
  handler_.OnProbeTimeout(space);
  SetTimer(now);
}

void LossDetection::RestartSpace(PacketSpace space, Time now) {
  Space& s = spaces_[Idx(space)];
  for (SentPacket& p : s.sent) {
    // Packets are settled without being reported as lost to the handler or the controller.
    if (!p.settled) Settle(s, p);
  }
  s.sent.clear();
  s.loss_time = kNever;
  pto_count_ = 0;
  SetTimer(now);
}

void LossDetection::DiscardSpace(PacketSpace space, Time now) {
  Space& s = spaces_[Idx(space)];
  for (SentPacket& p : s.sent) {
    if (!p.settled) Settle(s, p);
  }
  s.sent.clear();
  s.loss_time = kNever;
  // Clearing this, together with discarded, takes the space out of the PTO computation, and later
  // sends into it are not tracked.
  s.last_ack_eliciting_sent = kNever;
  s.discarded = true;
  pto_count_ = 0;
  SetTimer(now);
}

}  // namespace quic
