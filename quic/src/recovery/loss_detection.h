#pragma once

#include <array>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "frame/frame.h"
#include "quic/congestion_controller.h"
#include "recovery/rtt_stats.h"
#include "recovery/sent_packet.h"
#include "transport_error.h"

namespace quic {

class NewReno;

// What the connection does with the outcome of loss detection.
class RecoveryHandler {
 public:
  virtual ~RecoveryHandler() = default;
  virtual void OnPacketAcked(PacketSpace space, const SentPacket& packet) = 0;
  virtual void OnPacketLost(PacketSpace space, const SentPacket& packet) = 0;
  // A probe timeout fired: send one or two ack-eliciting packets in the space.
  virtual void OnProbeTimeout(PacketSpace space) = 0;
  // The RTT statistics changed.
  virtual void OnRttUpdated(const RttStats&) {}
};

// Sent-packet tracking, acknowledgment processing, RTT sampling, loss detection and the probe
// timeout of RFC 9002, driving the congestion controller exactly as its interface describes.
// Free of I/O and clocks: time comes in with every call.
class LossDetection {
 public:
  static constexpr PacketNumber kPacketThreshold = 3;
  static constexpr int kPersistentCongestionThreshold = 3;

  explicit LossDetection(RecoveryHandler& handler);
  ~LossDetection();

  // Replaces the controller; bytes in flight carry over. Null installs NewReno.
  void SetController(std::unique_ptr<CongestionController> controller);
  CongestionController& Controller() { return *controller_; }
  const RttStats& Rtt() const { return rtt_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }

  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }
  void SetHandshakeConfirmed() { handshake_confirmed_ = true; }
  void SetPeerCompletedAddressValidation() { peer_validated_ = true; }
  void SetMaxDatagramSize(ByteCount size);

  // A fresh frame list, reusing storage of packets already settled.
  std::vector<SentFrame> TakeFrameList();
  // Records a sent packet; for an ack-eliciting one, tells the controller with the bytes in
  // flight before it.
  void OnPacketSent(PacketSpace space, SentPacket packet);
  PacketNumber NextPacketNumber(PacketSpace space) const { return spaces_[Idx(space)].next_pn; }
  PacketNumber AllocatePacketNumber(PacketSpace space) { return spaces_[Idx(space)].next_pn++; }
  // Leaves the next packet number unused (RFC 9000 section 21.4): a peer that acknowledges it
  // acknowledges what it never received, and the ACK is refused as a PROTOCOL_VIOLATION. The
  // latest kMaxSkipped skipped numbers are remembered.
  void SkipPacketNumber(PacketSpace space);
  static constexpr std::size_t kMaxSkipped = 8;

  // One ACK frame: RTT first, then loss detection, then one congestion event. Acknowledging a
  // packet never sent (or a skipped number) is a PROTOCOL_VIOLATION.
  std::expected<void, TransportError> OnAckReceived(PacketSpace space, const frame::Ack& ack,
                                                    Duration ack_delay, Time now);
  // The loss timer or the probe timeout, whichever is due.
  void OnTimeout(Time now);
  // When OnTimeout is next due; kNever when no timer is armed.
  Time NextTimeout() const { return timer_; }

  // Drops a space's packets from flight without declaring them lost (discarded keys).
  void DiscardSpace(PacketSpace space, Time now);
  // Forgets a space's packets without loss and keeps the space (after a Retry).
  void RestartSpace(PacketSpace space, Time now);
  bool HasAckElicitingInFlight(PacketSpace space) const {
    return spaces_[Idx(space)].ack_eliciting_in_flight > 0;
  }
  int PtoCount() const { return pto_count_; }
  // The probe timeout without backoff, for the idle timeout and draining period.
  Duration CurrentPto() const;

 private:
  struct Space {
    std::deque<SentPacket> sent;  // ascending, possibly with settled gaps
    std::deque<PacketNumber> skipped;
    PacketNumber next_pn = 0;
    PacketNumber largest_acked = kInvalidPacketNumber;
    Time loss_time = kNever;
    Time last_ack_eliciting_sent = kNever;
    int ack_eliciting_in_flight = 0;
    bool discarded = false;
  };
  static int Idx(PacketSpace s) { return static_cast<int>(s); }
  SentPacket* Find(Space& s, PacketNumber pn);
  void Settle(Space& s, SentPacket& p);
  void PopSettled(Space& s);
  // Declares packets lost; true when they show persistent congestion.
  bool DetectLost(PacketSpace space, Time now);
  void OnPersistentCongestion();
  void SetTimer(Time now);
  std::pair<Time, PacketSpace> PtoTimeAndSpace(Time now) const;
  void EmitCongestionEvent(ByteCount prior_in_flight, Time now);

  RecoveryHandler& handler_;
  std::unique_ptr<CongestionController> controller_;
  // The built-in controller while it runs: the interface has no call for persistent congestion,
  // so only ours hears of it.
  NewReno* new_reno_ = nullptr;
  RttStats rtt_;
  Time first_rtt_sample_ = kNever;
  std::array<Space, kPacketSpaces> spaces_;
  ByteCount bytes_in_flight_ = 0;
  ByteCount max_datagram_size_ = 1200;
  Duration max_ack_delay_ = std::chrono::milliseconds(25);
  bool handshake_confirmed_ = false;
  bool peer_validated_ = false;
  int pto_count_ = 0;
  Time timer_ = kNever;
  std::vector<AckedPacket> acked_scratch_;
  std::vector<LostPacket> lost_scratch_;
  std::vector<SentPacket*> acked_ptr_scratch_;
  std::vector<std::vector<SentFrame>> spare_frame_lists_;
};

}  // namespace quic
