#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "crypto/packet_protection.h"

namespace quic {

// The 1-RTT keys of a connection across key updates (RFC 9001 §6): the write keys and their key
// phase bit, and the read keys of the previous, current and next phase. The next read keys are
// derived ahead, so a packet of a new phase costs no more to open than any other (§6.3). The
// header protection key never changes.
//
// The connection chooses read keys with ReadKeysFor, opens the packet, and reports success with
// OnPacketOpened; a packet of the peer's new phase moves the read keys on and, when the update
// was the peer's, answers it by updating the write keys too. Initiate starts an update of our
// own; the connection calls it only once the handshake is confirmed (§6.1).
class OneRttKeys {
 public:
  enum class Generation : std::uint8_t { kPrevious, kCurrent, kNext };
  struct ReadChoice {
    PacketProtection* keys = nullptr;  // null: the previous keys are discarded; drop the packet
    Generation generation = Generation::kCurrent;
  };

  static base::Result<OneRttKeys> Create(PacketProtection read, PacketProtection write);

  // Sealing.
  PacketProtection& Write() { return write_; }
  bool WriteKeyPhase() const { return write_phase_; }
  void OnPacketSent(std::uint64_t packet_number);
  // The largest packet number the peer acknowledged in the 1-RTT space.
  void OnAckReceived(std::uint64_t largest_acked);

  // Opening: header protection first (the same key in every phase), then the keys this packet's
  // phase bit and number call for.
  PacketProtection& HeaderProtection() { return read_current_; }
  ReadChoice ReadKeysFor(bool key_phase, std::uint64_t packet_number);
  base::Status OnPacketOpened(Generation generation, std::uint64_t packet_number);

  // True when a packet sent with the current write keys has been acknowledged and the peer has
  // followed our last update: only then may another update start (§6.1).
  bool CanInitiate() const { return acked_in_phase_ && read_phase_ == write_phase_; }
  base::Status Initiate();

  // Drops the previous read keys; the connection does so some time (three PTOs) after the update
  // (§6.5), and packets of the old phase are then dropped.
  void DiscardPrevious() { read_previous_.reset(); }
  bool HasPrevious() const { return read_previous_.has_value(); }
  // Updates so far (ours and the peer's).
  std::uint64_t Updates() const { return updates_; }

 private:
  OneRttKeys(PacketProtection read, PacketProtection next, PacketProtection write)
      : read_current_(std::move(read)), read_next_(std::move(next)), write_(std::move(write)) {}
  base::Status UpdateWrite();

  std::optional<PacketProtection> read_previous_;
  PacketProtection read_current_;
  PacketProtection read_next_;
  PacketProtection write_;
  bool read_phase_ = false;
  bool write_phase_ = false;
  std::optional<std::uint64_t> first_received_in_phase_;
  std::optional<std::uint64_t> first_sent_in_phase_;
  bool acked_in_phase_ = false;
  std::uint64_t updates_ = 0;
};

}  // namespace quic
