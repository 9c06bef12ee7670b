/*
 * Tracks the 1-RTT key phases for both directions. Create derives the next read keys up front,
 * ReadKeysFor picks the previous, current or next keys from a packet's phase bit and number, and
 * OnPacketOpened moves the read keys on only when told a packet opened with the next keys, so a
 * packet that fails to open changes nothing. The first packet sent in the write phase and whether
 * it was acknowledged gate Initiate, and UpdateWrite resets both for each new write phase.
 */
#include "crypto/one_rtt_keys.h"

namespace quic {

base::Result<OneRttKeys> OneRttKeys::Create(PacketProtection read, PacketProtection write) {
  // If the next-phase derivation fails, no object is built, so every OneRttKeys holds next read
  // keys from the start.
  auto next = read.NextKeyPhase();
  if (!next) return std::unexpected(next.error());
  return OneRttKeys(std::move(read), std::move(*next), std::move(write));
}

void OneRttKeys::OnPacketSent(std::uint64_t packet_number) {
  // Only the first number sent in a write phase is kept; UpdateWrite clears it so the next send
  // sets it again.
  if (!first_sent_in_phase_) first_sent_in_phase_ = packet_number;
}

void OneRttKeys::OnAckReceived(std::uint64_t largest_acked) {
  // An ack at or above the phase's first sent number shows the peer holds the current write keys;
  // before any send in the phase, acks record nothing.
  if (first_sent_in_phase_ && largest_acked >= *first_sent_in_phase_) acked_in_phase_ = true;
}

OneRttKeys::ReadChoice OneRttKeys::ReadKeysFor(bool key_phase, std::uint64_t packet_number) {
  if (key_phase == read_phase_) return {&read_current_, Generation::kCurrent};
  // The other phase bit: older packets than any of the current phase belong to the previous
  // phase, newer ones to the next (§6.5).
  if (first_received_in_phase_ && packet_number < *first_received_in_phase_) {
    // Null once DiscardPrevious has run, and the caller then drops the packet.
    return {read_previous_ ? &*read_previous_ : nullptr, Generation::kPrevious};
  }
  return {&read_next_, Generation::kNext};
}

base::Status OneRttKeys::OnPacketOpened(Generation generation, std::uint64_t packet_number) {
  if (generation == Generation::kPrevious) return base::Ok();
  if (generation == Generation::kCurrent) {
    // Keeps the smallest number opened in the phase. For example, if 10 opened first and then 7
    // arrives, the boundary that ReadKeysFor uses drops to 7.
    if (!first_received_in_phase_ || packet_number < *first_received_in_phase_) {
      first_received_in_phase_ = packet_number;
    }
    return base::Ok();
  }
  // Derives the keys after next before moving anything, so a failure leaves all three read
  // generations as they were.
  auto after_next = read_next_.NextKeyPhase();
  if (!after_next) return std::unexpected(after_next.error());
  read_previous_ = std::move(read_current_);
  read_current_ = std::move(read_next_);
  read_next_ = std::move(*after_next);
  read_phase_ = !read_phase_;
  first_received_in_phase_ = packet_number;
  ++updates_;
  // The peer started this update: answer it with our own write keys of the new phase.
  if (write_phase_ != read_phase_) return UpdateWrite();
  return base::Ok();
}

base::Status OneRttKeys::Initiate() {
  if (!CanInitiate()) return base::Fail("key update: the current phase is not acknowledged");
  ++updates_;
  return UpdateWrite();
}

base::Status OneRttKeys::UpdateWrite() {
  auto next = write_.NextKeyPhase();
  if (!next) return std::unexpected(next.error());
  write_ = std::move(*next);
  write_phase_ = !write_phase_;
  first_sent_in_phase_.reset();
  acked_in_phase_ = false;
  return base::Ok();
}

}  // namespace quic
