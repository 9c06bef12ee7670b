#pragma once

#include "quic/congestion_controller.h"

namespace quic {

// Spreads what the congestion window lets go at once, on a path that loses packets. An ACK that
// frees much of the window would release it in one burst, far faster than the path carries it,
// and a peer whose receive queue is bounded drops what comes beyond the queue. Once a packet was
// lost, and for kEngagedAfterLoss after the last loss, ack-eliciting packets leave in bursts of
// at most kBurstPackets datagrams, the allowance refilled at 1.25 x window / smoothed RTT (RFC
// 9002 section 7.7): a little above what a full window delivers per round trip, so a sender held
// by its window is not slowed. A path that has lost nothing absorbed every burst so far, and
// there the timer wakeups of spreading would cost both ends CPU for nothing. The controller's own
// pacer applies as well; this only bounds how much of its allowance goes out back to back. No
// limit before the first RTT sample.
class BurstSpreader {
 public:
  static constexpr ByteCount kBurstPackets = 16;
  static constexpr Duration kEngagedAfterLoss = std::chrono::seconds(10);

  // The rate follows the window and the RTT: called before each decision.
  void Update(ByteCount window, Duration smoothed_rtt, ByteCount datagram_size);
  // A packet sent at sent_time was lost.
  void OnLoss(Time sent_time);
  // Whether a packet of `size` bytes may go at `now`.
  bool Allows(Time now, ByteCount size) const;
  // When it may, after Allows said no.
  Time NextSend(ByteCount size) const;
  void OnSent(Time now, ByteCount bytes);

 private:
  ByteCount Budget(Time now) const;

  double bytes_per_ns_ = 0;  // 0: no limit
  ByteCount burst_ = 0;
  ByteCount budget_ = 0;  // as of last_sent_
  Time last_sent_{};      // none yet
  Time engaged_until_{};  // none: nothing lost yet
};

}  // namespace quic
