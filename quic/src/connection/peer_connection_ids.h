#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "packet/stateless_reset.h"
#include "transport_error.h"

namespace quic {

// The connection IDs the peer issued to us (RFC 9000 section 5.1): the one we send to, the
// spares with their stateless reset tokens, and the retirements we still owe the peer.
class PeerConnectionIds {
 public:
  static constexpr std::uint64_t kActiveLimit = 4;
  static constexpr std::size_t kMaxPendingRetirements = 16;

  explicit PeerConnectionIds(std::span<const std::byte> initial);

  // The destination connection ID of the packets we send.
  const std::vector<std::byte>& Current() const { return current_; }
  // The peer picked another first connection ID (its first Initial, or a Retry).
  void ReplaceInitial(std::span<const std::byte> cid);
  // The stateless reset token of the first connection ID, from the transport parameters.
  void SetInitialResetToken(std::span<const std::byte, frame::kStatelessResetTokenLength> token);

  // NEW_CONNECTION_ID: stores the ID and retires those below its retire_prior_to, switching to
  // the lowest sequence left when the current one goes.
  std::expected<void, TransportError> OnNewConnectionId(const frame::NewConnectionId& f);
  // The datagram ends in the stateless reset token of one of the IDs.
  bool IsStatelessReset(std::span<const std::byte> datagram) const;

  // RETIRE_CONNECTION_ID frames to send, newest first.
  bool HasRetirements() const { return !retirements_pending_.empty(); }
  std::uint64_t NextRetirement() const { return retirements_pending_.back(); }
  void OnRetirementSent() { retirements_pending_.pop_back(); }
  void OnRetirementLost(std::uint64_t sequence) { retirements_pending_.push_back(sequence); }

  std::size_t Count() const { return ids_.size(); }

 private:
  struct Entry {
    std::uint64_t sequence;
    std::vector<std::byte> cid;
    StatelessResetToken reset_token;
  };
  std::expected<void, TransportError> QueueRetirement(std::uint64_t sequence);

  std::vector<std::byte> current_;
  std::vector<Entry> ids_;  // sequence 0 first
  bool initial_has_token_ = false;
  std::uint64_t current_sequence_ = 0;
  std::uint64_t retire_prior_to_ = 0;
  std::vector<std::uint64_t> retirements_pending_;
};

}  // namespace quic
