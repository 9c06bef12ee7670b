/*
 * Tracks the connection IDs a peer has issued to us: the one our packets carry, the spares with
 * their stateless reset tokens, and the sequence numbers we still owe in retirement frames. The
 * constructor seeds entry 0 from the first ID, and ReplaceInitial and SetInitialResetToken adjust
 * that entry. OnNewConnectionId stores new entries and raises the retire threshold. Entries below
 * the threshold go to the pending list through QueueRetirement, and a new current ID is picked
 * when the one in use is retired. IsStatelessReset compares a datagram's tail with the tokens
 * held, and every error is blamed on the NEW_CONNECTION_ID frame type.
 */
#include "connection/peer_connection_ids.h"

#include <algorithm>

namespace quic {
namespace {

// The frame type as a number, the form TransportError records.
constexpr auto kNewConnectionId = static_cast<std::uint64_t>(frame::FrameType::kNewConnectionId);

// Makes each failure in OnNewConnectionId name NEW_CONNECTION_ID as the offending frame.
std::unexpected<TransportError> NewConnectionIdViolation(TransportErrorCode code,
                                                         const char* reason) {
  return std::unexpected(TransportError{code, kNewConnectionId, reason});
}

}  // namespace

PeerConnectionIds::PeerConnectionIds(std::span<const std::byte> initial)
    : current_(initial.begin(), initial.end()) {
  // Entry 0's token is not consulted until SetInitialResetToken sets initial_has_token_.
  ids_.push_back(Entry{0, current_, {}});
}

void PeerConnectionIds::ReplaceInitial(std::span<const std::byte> cid) {
  current_.assign(cid.begin(), cid.end());
  // Keeps entry 0's copy in step with current_, so a NEW_CONNECTION_ID repeating it compares
  // equal.
  ids_[0].cid = current_;
}

void PeerConnectionIds::SetInitialResetToken(
    std::span<const std::byte, frame::kStatelessResetTokenLength> token) {
  std::copy(token.begin(), token.end(), ids_[0].reset_token.begin());
  initial_has_token_ = true;
}

bool PeerConnectionIds::IsStatelessReset(std::span<const std::byte> d) const {
  // A shape check first; per the tests, long-header and too-short datagrams are turned away here.
  if (!MayBeStatelessReset(d)) return false;
  for (const Entry& c : ids_) {
    // Entry 0's token counts only once the transport parameters supplied it; later entries carry
    // the token from their frame.
    const bool has_token = c.sequence != 0 || initial_has_token_;
    if (has_token && EndsInResetToken(d, c.reset_token)) return true;
  }
  return false;
}

std::expected<void, TransportError> PeerConnectionIds::QueueRetirement(std::uint64_t sequence) {
  // Bounds what we owe: a peer raising retire_prior_to faster than our RETIRE_CONNECTION_ID frames
  // leave gets a connection error instead of a growing list.
  if (retirements_pending_.size() >= kMaxPendingRetirements) {
    return NewConnectionIdViolation(TransportErrorCode::kConnectionIdLimitError,
                                    "too many connection IDs to retire");
  }
  retirements_pending_.push_back(sequence);
  return {};
}

std::expected<void, TransportError> PeerConnectionIds::OnNewConnectionId(
    const frame::NewConnectionId& n) {
  // A peer using zero-length IDs may not issue others.
  if (current_.empty()) {
    return NewConnectionIdViolation(
        TransportErrorCode::kProtocolViolation,
        "NEW_CONNECTION_ID from a peer with a zero-length connection ID");
  }
  // An ID already below the threshold is never stored, only owed back: after retire_prior_to 2, a
  // late sequence 1 queues 1 and returns.
  if (n.sequence < retire_prior_to_) return QueueRetirement(n.sequence);
  // The same sequence with the same bytes is accepted and changes nothing; with other bytes it is
  // a protocol violation.
  for (const Entry& c : ids_) {
    if (c.sequence == n.sequence) {
      if (!std::equal(c.cid.begin(), c.cid.end(), n.connection_id.begin(), n.connection_id.end())) {
        return NewConnectionIdViolation(TransportErrorCode::kProtocolViolation,
                                        "connection ID sequence number reused");
      }
      return {};
    }
  }
  ids_.push_back(Entry{n.sequence,
                       std::vector<std::byte>(n.connection_id.begin(), n.connection_id.end()),
                       n.reset_token});
  // Only a rise matters; a lower value from a reordered frame is ignored.
  if (n.retire_prior_to > retire_prior_to_) {
    retire_prior_to_ = n.retire_prior_to;
    // Erases every entry below the new threshold, entry 0 included, queuing a retirement for each;
    // a failed queue returns mid-loop.
    for (auto it = ids_.begin(); it != ids_.end();) {
      if (it->sequence < retire_prior_to_) {
        if (auto r = QueueRetirement(it->sequence); !r) return r;
        it = ids_.erase(it);
      } else {
        ++it;
      }
    }
    // The ID in use was retired: take the lowest sequence left. With sequences 2 and 3 left, 2 is
    // chosen even if 3 came first.
    if (current_sequence_ < retire_prior_to_) {
      auto next = std::min_element(ids_.begin(), ids_.end(), [](const Entry& a, const Entry& b) {
        return a.sequence < b.sequence;
      });
      current_sequence_ = next->sequence;
      current_ = next->cid;
    }
  }
  // Checked after retiring, so IDs retired by this same frame do not count; sequences 0 to 4 all
  // held (five) exceed kActiveLimit 4.
  if (ids_.size() > kActiveLimit) {
    return NewConnectionIdViolation(TransportErrorCode::kConnectionIdLimitError,
                                    "more connection IDs than active_connection_id_limit");
  }
  return {};
}

}  // namespace quic
