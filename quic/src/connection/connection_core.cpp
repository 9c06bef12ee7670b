/*
 * Runs a client QUIC connection as a state machine with no I/O or threads of its own. The caller
 * hands in datagrams (OnDatagram, or OpenDatagram then ProcessOpened), asks NextDeadline and calls
 * OnTimer, and pulls outgoing datagrams from NextDatagram. Incoming packets are opened by the
 * crypto layer, checked for duplicates by the AckTracker of their space, and their frames are
 * dispatched to recovery, the stream set, the crypto streams and the peer's connection IDs.
 * Outgoing datagrams combine one packet per space through the PacketBuilder, gated by the
 * congestion controller and the spreader, and each sealed packet goes to recovery; OnPacketAcked,
 * OnPacketLost and OnProbeTimeout route its frames' outcomes back to their owners. Once close_ is
 * set only CONNECTION_CLOSE frames go out until close_deadline_; while draining nothing is sent,
 * and ended_ stops everything.
 */
#include "connection/connection_core.h"

#include <algorithm>
#include <limits>

#include "base/overloaded.h"
#include "connection/violation.h"

namespace quic {
namespace {

// Passed as the limit to the crypto send streams, so their data is held back by no limit.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

using base::Overloaded;

using frame::FrameType;
using frame::TypeCode;

// kNever is the zero time and would win every plain min; here it means "no deadline", so
// Earliest(kNever, t) is t.
Time Earliest(Time a, Time b) {
  if (a == kNever) return b;
  if (b == kNever) return a;
  return std::min(a, b);
}

}  // namespace

// The idle timeout is rounded up to whole milliseconds (1.5 ms becomes 2), while max_ack_delay is
// truncated. Unidirectional streams get zero credit and a zero limit, so the peer can open none.
TransportParameters ConnectionCore::LocalParameters(const Options& o) {
  using std::chrono::milliseconds;
  TransportParameters p;
  p.max_idle_timeout_ms =
      static_cast<std::uint64_t>(std::chrono::ceil<milliseconds>(o.idle_timeout).count());
  p.max_udp_payload_size = kMaxDatagramSize;
  p.initial_max_data = o.initial_connection_receive_window;
  p.initial_max_stream_data_bidi_local = o.initial_stream_receive_window;
  p.initial_max_stream_data_bidi_remote = o.initial_stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_streams_bidi = o.max_incoming_streams;
  p.initial_max_streams_uni = 0;
  p.ack_delay_exponent = kAckDelayExponent;
  p.max_ack_delay_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(kMaxAckDelay).count());
  p.disable_active_migration = true;
  p.active_connection_id_limit = kActiveConnectionIdLimit;
  return p;
}

// Packet-number skipping is on only when mean_gap is positive. OnHandshakeProgress takes whatever
// the TLS session has already produced into the crypto send streams.
ConnectionCore::ConnectionCore(const Options& options, CryptoLayer& crypto,
                               std::span<const std::byte> dcid, std::span<const std::byte> scid,
                               Time now, PacketNumberSkipping skipping)
    : options_(options),
      crypto_(crypto),
      skipping_(skipping),
      scid_(scid.begin(), scid.end()),
      streams_(options),
      peer_cids_(dcid),
      builder_(crypto, kMaxDatagramSize),
      created_(now),
      last_received_(now) {
  if (skipping_.mean_gap > 0) packets_until_skip_ = NextSkipGap();
  OnHandshakeProgress(now);
}

// Each call advances the seed, so successive gaps differ. The result lies between 1 and
// 2*mean_gap-1, with mean_gap as its mean: for mean_gap 4, span is 7 and gaps run from 1 to 7. It
// is called only while mean_gap > 0 (through packets_until_skip_ > 0).
std::uint64_t ConnectionCore::NextSkipGap() {
  // splitmix64: the seed's own randomness spread over the sequence.
  std::uint64_t z = (skipping_.seed += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  const std::uint64_t span = 2 * skipping_.mean_gap - 1;
  return 1 + z % span;
}

ConnectionCore::~ConnectionCore() = default;

// ---------------------------------------------------------------- receiving

void ConnectionCore::OnDatagram(std::span<std::byte> datagram, Time now) {
  // Once ended or draining, every received datagram is ignored.
  if (ended_ || draining_) return;
  if (close_) {
    // In the closing period every datagram is answered with the close again.
    close_frame_pending_ = true;
    return;
  }
  // Kept whole because datagram shrinks as coalesced packets are consumed, while the
  // stateless-reset check needs all of its bytes.
  const std::span<const std::byte> whole = datagram;
  // OpenNext decodes truncated packet numbers against the largest already seen in each space; it
  // is refreshed after every packet so later packets in the same datagram decode against it.
  std::array<PacketNumber, kPacketSpaces> largest{};
  for (int i = 0; i < kPacketSpaces; ++i) largest[i] = acks_[i].Largest();
  bool first = true;
  while (!datagram.empty() && !close_) {
    CryptoLayer::Opened o = crypto_.OpenNext(datagram, largest);
    if (o.kind == CryptoLayer::Opened::Kind::kEnd) break;
    // False means the datagram's remaining packets are dropped and AfterDatagram is skipped.
    if (!OnOpened(o, whole, first, now)) return;
    first = false;
    if (o.kind == CryptoLayer::Opened::Kind::kPacket) {
      largest[static_cast<int>(o.level)] = acks_[static_cast<int>(o.level)].Largest();
    }
  }
  AfterDatagram(now);
}

// Opens with the current 1-RTT keys only. The packet-number base also counts opened_largest_,
// because a packet can be opened before an earlier opened one has reached ProcessOpened and its
// AckTracker.
bool ConnectionCore::OpenDatagram(std::span<std::byte> datagram, OpenedDatagram& out) {
  constexpr int kApp = static_cast<int>(PacketSpace::kApplication);
  const PacketNumber largest = std::max(acks_[kApp].Largest(), opened_largest_);
  std::optional<CryptoLayer::Opened> o = crypto_.OpenCurrent(datagram, largest);
  if (!o) return false;
  if (o->kind == CryptoLayer::Opened::Kind::kPacket) {
    opened_largest_ = std::max(opened_largest_, o->number);
  }
  out.whole = datagram;
  out.packet = *o;
  return true;
}

void ConnectionCore::ProcessOpened(const OpenedDatagram& opened, Time now) {
  if (ended_ || draining_) return;
  if (close_) {
    close_frame_pending_ = true;
    return;
  }
  // The opened packet counts as the first in its datagram, so the stateless-reset check applies to
  // it.
  if (OnOpened(opened.packet, opened.whole, true, now)) AfterDatagram(now);
}

// Returns false to stop the datagram. Undecryptable packets are otherwise skipped, unless the AEAD
// failure limit is reached. A stateless reset is recognised only on the datagram's first packet,
// and ends the connection without a closing period.
bool ConnectionCore::OnOpened(const CryptoLayer::Opened& o, std::span<const std::byte> whole,
                              bool first, Time now) {
  using Kind = CryptoLayer::Opened::Kind;
  if (o.kind == Kind::kUndecryptable) {
    if (first && peer_cids_.IsStatelessReset(whole)) {
      EnterDraining({.source = CloseReason::Source::kStatelessReset, .reason = "stateless reset"},
                    now);
      ended_ = true;
      return false;
    }
    if (crypto_.AeadLimitReached()) {
      FailWith({TransportErrorCode::kAeadLimitReached, 0, "too many packets failed to open"}, now);
      return false;
    }
    return true;
  }
  if (o.kind == Kind::kVersionNegotiation) {
    // Version negotiation counts only before any packet or Retry has arrived; later it is ignored,
    // though the datagram still stops.
    if (!received_first_packet_ && !received_retry_) {
      close_ = CloseReason{.source = CloseReason::Source::kVersionNegotiation,
                           .reason = "no compatible QUIC version"};
      ended_ = true;
    }
    return false;
  }
  if (o.kind == Kind::kRetry) {
    // Only one Retry is accepted: the first, with a token, before any other packet. It replaces
    // the Initial destination connection ID, re-keys the Initial space and resends the
    // unacknowledged Initial crypto data, which then carries the token.
    if (received_first_packet_ || received_retry_ || o.token.empty()) return true;
    received_retry_ = true;
    token_.assign(o.token.begin(), o.token.end());
    peer_cids_.ReplaceInitial(o.scid);
    crypto_.OnRetry(peer_cids_.Current());
    recovery_.RestartSpace(PacketSpace::kInitial, now);
    crypto_streams_[0].send.RequeueUnacked();
    return false;
  }
  if (auto s = ProcessPacket(o, now); !s) {
    FailWith(s.error(), now);
    return false;
  }
  return true;
}

void ConnectionCore::AfterDatagram(Time now) {
  // Packets of the previous key phase may still arrive reordered for a while (RFC 9001 §6.5).
  if (discard_read_keys_at_ == kNever && crypto_.HasPreviousReadKeys()) {
    // Set once, when previous read keys first appear: three PTOs from now.
    discard_read_keys_at_ = now + 3 * recovery_.CurrentPto();
  }
  // The TLS session has new output only after new input.
  if (!handshake_complete_ || crypto_received_) OnHandshakeProgress(now);
  crypto_received_ = false;
}

std::expected<void, TransportError> ConnectionCore::ProcessPacket(const CryptoLayer::Opened& o,
                                                                  Time now) {
  const int si = static_cast<int>(o.level);
  // Packets of a discarded space are dropped silently, before any check on them.
  if (space_discarded_[si]) return {};
  if (o.reserved_bits != 0) {
    return Violation(TransportErrorCode::kProtocolViolation, "reserved header bits set");
  }
  AckTracker& ack = acks_[si];
  // Duplicates are dropped before their frames are applied a second time.
  if (ack.IsDuplicate(o.number)) return {};
  // The server's first Initial picks the connection ID we send to from then on.
  if (o.level == PacketSpace::kInitial && !received_first_packet_ && !o.scid.empty()) {
    peer_cids_.ReplaceInitial(o.scid);
  }
  received_first_packet_ = true;
  if (o.payload.empty()) {
    return Violation(TransportErrorCode::kProtocolViolation, "packet without frames");
  }
  wire::Reader r(o.payload);
  bool eliciting = false;
  // Reset for each packet; frames such as STREAM with FIN set it while they are processed.
  ack_immediately_ = false;
  while (!r.Empty() && !close_) {
    auto f = frame::Parse(r);
    if (!f) return std::unexpected(f.error());
    if (o.level != PacketSpace::kApplication && !frame::AllowedInLongHeaderPacket(*f)) {
      return Violation(TransportErrorCode::kProtocolViolation,
                       "frame not allowed in this packet type");
    }
    eliciting = eliciting || frame::IsAckEliciting(*f);
    if (auto s = ProcessFrame(o.level, *f, now); !s) return s;
  }
  // Recorded only after every frame succeeded, so a packet that fails the connection is never
  // acknowledged.
  ack.OnPacketReceived(o.number, eliciting, ack_immediately_, Rtt().MinRTT(), now);
  last_received_ = now;
  // Cleared so that the next ack-eliciting send moves the idle timer again (see OnSent).
  sent_eliciting_since_receive_ = false;
  return {};
}

std::expected<void, TransportError> ConnectionCore::ProcessFrame(PacketSpace space,
                                                                 const frame::Frame& f, Time now) {
  using Result = std::expected<void, TransportError>;
  return std::visit(
      Overloaded{
          [](const frame::Padding&) -> Result { return {}; },
          [](const frame::Ping&) -> Result { return {}; },
          [&](const frame::Ack& a) -> Result {
            // Outside the 1-RTT space the exponent is always 3. For example, ack_delay 1000 << 3
            // gives 8000 µs. An exponent above 20 yields zero, and the result is capped at 10 s.
            std::uint64_t exponent =
                space == PacketSpace::kApplication ? peer_.ack_delay_exponent : 3;
            std::uint64_t us = exponent > 20 ? 0 : a.ack_delay << exponent;
            if (us > 10'000'000) us = 10'000'000;
            auto r = recovery_.OnAckReceived(space, a, std::chrono::microseconds(us), now);
            if (r && space == PacketSpace::kApplication) {
              // Only an acknowledgment that recovery accepted passes its largest 1-RTT number on
              // to the crypto layer.
              crypto_.OnApplicationAck(static_cast<PacketNumber>(a.largest));
            }
            return r;
          },
          [&](const frame::Crypto& c) -> Result {
            // Makes AfterDatagram run OnHandshakeProgress, even after the handshake.
            crypto_received_ = true;
            CryptoStream& cs = crypto_streams_[static_cast<int>(space)];
            // Data more than kMaxCryptoBuffer beyond the read offset fails the connection with
            // CRYPTO_BUFFER_EXCEEDED.
            if (auto s =
                    cs.recv.Insert(c.offset, c.data, false, cs.recv.ReadOffset() + kMaxCryptoBuffer,
                                   TransportErrorCode::kCryptoBufferExceeded);
                !s) {
              return s;
            }
            std::byte buf[4096];
            // Contiguous data is handed to TLS in chunks of up to 4096 bytes, until nothing in
            // order is left.
            while (std::size_t n = cs.recv.Read(buf)) {
              if (auto s = crypto_.OnCryptoData(space, std::span(buf, n)); !s) return s;
            }
            return {};
          },
          [](const frame::NewToken&) -> Result { return {}; },
          [&](const frame::StreamFrame& s) -> Result {
            // The end of a stream is acknowledged at once: the peer frees the stream, and its
            // stream limit with it, only when it knows its FIN arrived.
            if (s.fin) ack_immediately_ = true;
            return streams_.OnStream(s, now, Rtt().SmoothedRTT());
          },
          [&](const frame::ResetStream& rs) -> Result {
            return streams_.OnResetStream(rs, now, Rtt().SmoothedRTT());
          },
          [&](const frame::StopSending& ss) -> Result { return streams_.OnStopSending(ss); },
          [&](const frame::MaxData& m) -> Result {
            streams_.OnMaxData(m);
            return {};
          },
          [&](const frame::MaxStreamData& m) -> Result { return streams_.OnMaxStreamData(m); },
          [&](const frame::MaxStreams& m) -> Result {
            streams_.OnMaxStreams(m);
            return {};
          },
          [](const frame::DataBlocked&) -> Result { return {}; },
          [](const frame::StreamDataBlocked&) -> Result { return {}; },
          [](const frame::StreamsBlocked&) -> Result { return {}; },
          [&](const frame::NewConnectionId& n) -> Result {
            return peer_cids_.OnNewConnectionId(n);
          },
          [&](const frame::RetireConnectionId& r) -> Result {
            // We issue no connection IDs beyond the first.
            if (r.sequence > 0) {
              return Violation(TransportErrorCode::kProtocolViolation,
                               FrameType::kRetireConnectionId,
                               "retirement of a connection ID never issued");
            }
            return {};
          },
          [&](const frame::PathChallenge& p) -> Result {
            // Responses are queued until WriteControlFrames sends them; a peer that sends more
            // challenges than kMaxPendingPathResponses fails the connection.
            if (path_responses_.size() >= kMaxPendingPathResponses) {
              return Violation(TransportErrorCode::kProtocolViolation, FrameType::kPathChallenge,
                               "too many PATH_CHALLENGE frames");
            }
            path_responses_.push_back(p.data);
            return {};
          },
          [](const frame::PathResponse&) -> Result { return {}; },
          [&](const frame::ConnectionClose& c) -> Result {
            // The peer's reason bytes are copied into the close reason as they are; the connection
            // drains.
            EnterDraining(CloseReason{c.application ? CloseReason::Source::kRemoteApplication
                                                    : CloseReason::Source::kRemoteTransport,
                                      c.error_code, c.frame_type,
                                      std::string(reinterpret_cast<const char*>(c.reason.data()),
                                                  c.reason.size())},
                          now);
            return {};
          },
          [&](const frame::HandshakeDone&) -> Result {
            // Only the first HANDSHAKE_DONE confirms the handshake and discards the Handshake
            // space.
            if (!handshake_confirmed_) {
              handshake_confirmed_ = true;
              recovery_.SetHandshakeConfirmed();
              recovery_.SetPeerCompletedAddressValidation();
              DiscardSpace(PacketSpace::kHandshake, now);
            }
            return {};
          },
      },
      f);
}

void ConnectionCore::OnHandshakeProgress(Time now) {
  for (int i = 0; i < kPacketSpaces; ++i) {
    CryptoStream& cs = crypto_streams_[i];
    // scratch is reused across calls, so it is cleared before TLS fills it.
    cs.scratch.clear();
    crypto_.TakeCryptoData(static_cast<PacketSpace>(i), cs.scratch);
    if (!cs.scratch.empty()) cs.send.Append(cs.scratch);
  }
  // The peer's parameters are applied once, as soon as TLS has them.
  if (!have_peer_params_) {
    if (const TransportParameters* p = crypto_.PeerParameters()) ApplyPeerParameters(*p);
  }
  if (!handshake_complete_ && crypto_.HandshakeComplete()) {
    handshake_complete_ = true;
    // The idle timer starts from completion, not from the last packet of the handshake.
    last_received_ = now;
  }
}

void ConnectionCore::ApplyPeerParameters(const TransportParameters& p) {
  have_peer_params_ = true;
  peer_ = p;
  streams_.ApplyPeerParameters(p);
  recovery_.SetMaxAckDelay(std::chrono::milliseconds(p.max_ack_delay_ms));
  if (p.stateless_reset_token) {
    peer_cids_.SetInitialResetToken(*p.stateless_reset_token);
  }
}

// ---------------------------------------------------------------- closing and timers

void ConnectionCore::EnterClosing(CloseReason reason, Time now) {
  // The first reason wins; later closes change nothing. The closing period lasts three PTOs.
  if (close_) return;
  close_ = std::move(reason);
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * recovery_.CurrentPto();
}

void ConnectionCore::EnterDraining(CloseReason reason, Time now) {
  // A close already in progress keeps its reason and its deadline; draining only stops close
  // frames being resent.
  if (!close_) close_ = std::move(reason);
  draining_ = true;
  close_frame_pending_ = false;
  if (close_deadline_ == kNever) close_deadline_ = now + 3 * recovery_.CurrentPto();
}

void ConnectionCore::FailWith(const TransportError& e, Time now) {
  EnterClosing(CloseReason{CloseReason::Source::kLocalTransport, static_cast<std::uint64_t>(e.code),
                           e.frame_type, e.reason},
               now);
}

void ConnectionCore::CloseWithError(std::uint64_t code, std::string reason, Time now) {
  EnterClosing(CloseReason{CloseReason::Source::kLocalApplication, code, 0, std::move(reason)},
               now);
}

void ConnectionCore::DiscardSpace(PacketSpace space, Time now) {
  int i = static_cast<int>(space);
  if (space_discarded_[i]) return;
  space_discarded_[i] = true;
  crypto_.DiscardKeys(space);
  recovery_.DiscardSpace(space, now);
  acks_[i].Reset();
  probes_pending_[i] = 0;
}

// Zero on either side means that side sets no limit; with both set the smaller wins, and the
// result is never below three PTOs. For example, local 30 s and peer 10 s give 10 s; peer 0 gives
// 30 s.
Duration ConnectionCore::IdleTimeout() const {
  Duration local = options_.idle_timeout;
  Duration peer =
      have_peer_params_ ? std::chrono::milliseconds(peer_.max_idle_timeout_ms) : Duration::zero();
  Duration t = local.count() == 0 ? peer : peer.count() == 0 ? local : std::min(local, peer);
  if (t.count() == 0) return Duration::zero();
  return std::max(t, 3 * recovery_.CurrentPto());
}

Time ConnectionCore::NextDeadline() const {
  if (ended_) return kNever;
  // While closing, only the end of the closing period matters.
  if (close_) return close_deadline_;
  Time t = recovery_.NextTimeout();
  if (!handshake_complete_) t = Earliest(t, created_ + options_.handshake_timeout);
  if (Duration idle = IdleTimeout(); idle.count() > 0) t = Earliest(t, last_received_ + idle);
  t = Earliest(t, acks_[static_cast<int>(PacketSpace::kApplication)].Deadline());
  // The keep-alive is armed for half the idle timeout when that is shorter: a 20 s period with a
  // 30 s idle timeout fires 15 s after the later of the last receipt and the last ack-eliciting
  // send. It is not re-armed while a PING is pending.
  if (options_.keep_alive_period.count() > 0 && handshake_complete_ && !keep_alive_pending_) {
    Duration period = options_.keep_alive_period;
    if (Duration idle = IdleTimeout(); idle.count() > 0) period = std::min(period, idle / 2);
    t = Earliest(t, std::max(last_received_, last_ack_eliciting_sent_) + period);
  }
  t = Earliest(t, pacing_deadline_);
  t = Earliest(t, discard_read_keys_at_);
  return t;
}

void ConnectionCore::OnTimer(Time now) {
  if (ended_) return;
  // Handshake and idle timeouts below end the connection at once, with no closing period and no
  // close frame.
  if (close_) {
    if (now >= close_deadline_) ended_ = true;
    return;
  }
  if (!handshake_complete_ && now >= created_ + options_.handshake_timeout) {
    close_ = CloseReason{.source = CloseReason::Source::kHandshakeTimeout,
                         .reason = "timeout: handshake did not complete in time"};
    ended_ = true;
    return;
  }
  if (Duration idle = IdleTimeout(); idle.count() > 0 && now >= last_received_ + idle) {
    close_ = CloseReason{.source = CloseReason::Source::kIdleTimeout,
                         .reason = "timeout: no recent network activity"};
    ended_ = true;
    return;
  }
  if (recovery_.NextTimeout() != kNever && now >= recovery_.NextTimeout()) {
    recovery_.OnTimeout(now);
  }
  acks_[static_cast<int>(PacketSpace::kApplication)].OnTimer(now);
  if (options_.keep_alive_period.count() > 0 && handshake_complete_) {
    Duration period = options_.keep_alive_period;
    if (Duration idle = IdleTimeout(); idle.count() > 0) period = std::min(period, idle / 2);
    if (now >= std::max(last_received_, last_ack_eliciting_sent_) + period) {
      keep_alive_pending_ = true;
    }
  }
  // The pacing deadline only wakes the sender; passing it clears it.
  if (pacing_deadline_ != kNever && now >= pacing_deadline_) pacing_deadline_ = kNever;
  if (discard_read_keys_at_ != kNever && now >= discard_read_keys_at_) {
    crypto_.DiscardPreviousReadKeys();
    discard_read_keys_at_ = kNever;
  }
}

// ---------------------------------------------------------------- recovery outcomes

void ConnectionCore::OnPacketAcked(PacketSpace space, const SentPacket& p) {
  for (const SentFrame& f : p.frames) {
    switch (f.kind) {
      case SentFrame::Kind::kCrypto:
        crypto_streams_[static_cast<int>(space)].send.OnAcked(
            {f.offset, static_cast<std::size_t>(f.length), false});
        break;
      case SentFrame::Kind::kStream:
      case SentFrame::Kind::kResetStream:
        streams_.OnAcked(f);
        break;
      case SentFrame::Kind::kPmtuProbe:
        // Recovery learns the larger datagram size only when the PMTU search accepts the
        // acknowledged probe.
        if (pmtu_.OnProbeAcked(static_cast<std::size_t>(f.value))) {
          recovery_.SetMaxDatagramSize(static_cast<ByteCount>(f.value));
        }
        break;
      default:
        break;
    }
  }
}

void ConnectionCore::OnPacketLost(PacketSpace space, const SentPacket& p) {
  // A probe too large for the path says nothing about bursts.
  if (!p.pmtu_probe) spreader_.OnLoss(p.time_sent);
  for (const SentFrame& f : p.frames) {
    switch (f.kind) {
      case SentFrame::Kind::kCrypto:
        crypto_streams_[static_cast<int>(space)].send.OnLost(
            {f.offset, static_cast<std::size_t>(f.length), false});
        break;
      case SentFrame::Kind::kRetireConnectionId:
        peer_cids_.OnRetirementLost(f.value);
        break;
      case SentFrame::Kind::kPmtuProbe:
        pmtu_.OnProbeLost();
        break;
      default:
        // Every other kind of frame goes to the stream set.
        streams_.OnLost(f);
        break;
    }
  }
}

void ConnectionCore::OnProbeTimeout(PacketSpace space) {
  int i = static_cast<int>(space);
  // Two probe timeouts in a row after the datagrams grew: perhaps the path no longer carries
  // them (a black hole), so back to the size every path must take, for good.
  if (space == PacketSpace::kApplication) pmtu_.OnProbeTimeout(recovery_.PtoCount());
  // Makes HasAckElicitingToSend true and lets WriteFrames send without asking congestion control.
  probes_pending_[i] = 1;
  // Handshake data is sent again whole: a lone PING cannot rebuild state the peer never got.
  crypto_streams_[i].send.RequeueUnacked();
}

// ---------------------------------------------------------------- streams

std::optional<std::uint64_t> ConnectionCore::OpenStream() {
  // No streams are opened while closing or before the handshake completes.
  if (close_ || !handshake_complete_) return std::nullopt;
  return streams_.Open();
}

std::size_t ConnectionCore::StreamWrite(std::uint64_t id, std::span<const std::byte> data) {
  // Leases up to data.size() bytes of the stream's send buffer, copies into the lease and commits
  // what was copied; the count committed is returned.
  return StreamEndWrite(id, StreamBeginWrite(id, data.size()).CopyFrom(data));
}

ByteRing::Lease ConnectionCore::StreamBeginWrite(std::uint64_t id, std::size_t max) {
  // After close_ every write is refused: an empty lease, and zero bytes committed.
  if (close_) return {};
  return streams_.BeginWrite(id, max);
}

std::size_t ConnectionCore::StreamEndWrite(std::uint64_t id, std::size_t n) {
  if (close_) return 0;
  return streams_.EndWrite(id, n);
}

std::size_t ConnectionCore::StreamSendSpace(std::uint64_t id) const {
  return streams_.SendSpace(id);
}

void ConnectionCore::StreamFinish(std::uint64_t id) {
  if (!close_) streams_.Finish(id);
}

void ConnectionCore::StreamCancelWrite(std::uint64_t id, std::uint64_t code) {
  if (!close_) streams_.CancelWrite(id, code);
}

void ConnectionCore::StreamCancelRead(std::uint64_t id, std::uint64_t code) {
  if (!close_) streams_.CancelRead(id, code);
}

// ---------------------------------------------------------------- sending

bool ConnectionCore::CongestionAllows(Time now) {
  CongestionController& cc = recovery_.Controller();
  const ByteCount in_flight = recovery_.BytesInFlight();
  if (cc.CanSend(in_flight) && cc.HasPacingBudget(now)) {
    const auto size = static_cast<ByteCount>(pmtu_.DatagramSize());
    spreader_.Update(cc.GetCongestionWindow(),
                     recovery_.Rtt().HasSample() ? recovery_.Rtt().SmoothedRTT() : Duration::zero(),
                     size);
    if (spreader_.Allows(now, size)) return true;
    pacing_deadline_ = spreader_.NextSend(size);
    return false;
  }
  pacing_deadline_ = cc.TimeUntilSend(in_flight);
  // A send time already reached is not armed as a timer, so NextDeadline does not keep returning a
  // time in the past.
  if (pacing_deadline_ != kNever && pacing_deadline_ <= now) pacing_deadline_ = kNever;
  return false;
}

bool ConnectionCore::HasAckElicitingToSend(PacketSpace space) const {
  int i = static_cast<int>(space);
  if (probes_pending_[i] > 0) return true;
  if (crypto_streams_[i].send.HasPending(kNoLimit)) return true;
  // Before the handshake completes, only probes and crypto data count in the 1-RTT space.
  if (space != PacketSpace::kApplication || !handshake_complete_) return false;
  return !path_responses_.empty() || peer_cids_.HasRetirements() || keep_alive_pending_ ||
         streams_.HasFramesToSend();
}

void ConnectionCore::WriteControlFrames(wire::Writer& w, std::vector<SentFrame>& sent) {
  auto fits = [&](const frame::Frame& f) { return frame::EncodedSize(f) <= w.Remaining(); };
  // MAX_DATA goes first. Each queue below stops at the first frame that does not fit, and the rest
  // waits for the next packet.
  streams_.WriteMaxData(w, sent);
  while (!path_responses_.empty()) {
    frame::PathResponse f{path_responses_.front()};
    if (!fits(f)) break;
    frame::Write(w, f);
    sent.push_back(SentFrame::PathResponse());
    path_responses_.pop_front();
  }
  while (peer_cids_.HasRetirements()) {
    frame::RetireConnectionId f{peer_cids_.NextRetirement()};
    if (!fits(f)) break;
    frame::Write(w, f);
    sent.push_back(SentFrame::RetireConnectionId(f.sequence));
    peer_cids_.OnRetirementSent();
  }
  streams_.WriteBlocked(w, sent);
}

void ConnectionCore::UsePacketNumber(PacketSpace space) {
  recovery_.AllocatePacketNumber(space);
  // Every gap-th 1-RTT packet number allocated is followed by one skipped number, and a new gap is
  // drawn. With gap 3, the third allocation skips the next number.
  if (space == PacketSpace::kApplication && packets_until_skip_ > 0 && --packets_until_skip_ == 0) {
    recovery_.SkipPacketNumber(space);
    packets_until_skip_ = NextSkipGap();
  }
}

std::size_t ConnectionCore::MaybePmtuProbe(std::span<std::byte> out, Time now) {
  constexpr PacketSpace kApp = PacketSpace::kApplication;
  // Only a connection with stream data to send gains from larger datagrams; an idle one is not
  // made to carry a probe.
  if (!pmtu_.MayProbe() || close_ || !handshake_confirmed_ || !have_peer_params_ ||
      !streams_.HasQueuedStreams() || !crypto_.CanSeal(kApp)) {
    return 0;
  }
  // Zero means there is no size left to probe.
  const std::size_t target = pmtu_.Target(peer_.max_udp_payload_size, out.size());
  if (target == 0) return 0;
  if (!CongestionAllows(now)) return 0;
  CryptoLayer::Header h;
  h.dcid = peer_cids_.Current();
  h.scid = scid_;
  // The number is only peeked here; it is used up only once the probe has been sealed.
  h.number = recovery_.NextPacketNumber(kApp);
  h.largest_acked = kInvalidPacketNumber;
  const std::optional<std::size_t> length = builder_.ProbePayloadLength(kApp, h, target);
  if (!length) {
    // When no probe payload fits the target, the search is given up.
    pmtu_.GiveUp();
    return 0;
  }
  const std::size_t n = builder_.SealProbe(kApp, h, *length, out);
  if (n == 0) return 0;
  UsePacketNumber(kApp);
  std::vector<SentFrame> frames = recovery_.TakeFrameList();
  // Records the probe's size, which OnPacketAcked hands on as the new datagram size.
  frames.push_back(SentFrame::PmtuProbe(n));
  OnSent(kApp,
         SentPacket{.number = h.number,
                    .time_sent = now,
                    .size = static_cast<ByteCount>(n),
                    .ack_eliciting = true,
                    .frames = std::move(frames),
                    .pmtu_probe = true},
         now);
  pmtu_.OnProbeSent();
  return n;
}

void ConnectionCore::OnSent(PacketSpace space, SentPacket packet, Time now) {
  if (packet.ack_eliciting) {
    spreader_.OnSent(now, packet.size);
    last_ack_eliciting_sent_ = now;
    // The first ack-eliciting send after a receipt restarts the idle timer; the max keeps
    // last_received_ from moving backwards.
    if (!sent_eliciting_since_receive_) {
      sent_eliciting_since_receive_ = true;
      last_received_ = std::max(last_received_, now);
    }
  }
  recovery_.OnPacketSent(space, std::move(packet));
}

void ConnectionCore::WriteClose(PacketSpace space, wire::Writer& w) const {
  frame::ConnectionClose c;
  c.application = close_->source == CloseReason::Source::kLocalApplication;
  c.error_code = close_->code;
  c.frame_type = close_->frame_type;
  c.reason = std::as_bytes(std::span(close_->reason));
  // The reason is cut to its first 512 bytes.
  if (c.reason.size() > 512) c.reason = c.reason.first(512);
  if (space != PacketSpace::kApplication && c.application) {
    // Before the handshake completes an application's close travels as a transport one
    // without details (RFC 9000 section 10.2.3).
    c.application = false;
    c.error_code = static_cast<std::uint64_t>(TransportErrorCode::kApplicationError);
    c.reason = {};
  }
  frame::Write(w, c);
}

void ConnectionCore::WriteFrames(PacketSpace space, wire::Writer& w, std::vector<SentFrame>& frames,
                                 Time now) {
  const int i = static_cast<int>(space);
  AckTracker& ack = acks_[i];
  const bool want_eliciting = HasAckElicitingToSend(space);
  const bool probe = probes_pending_[i] > 0;
  // Probes bypass congestion control. An ACK alone may still be written when congestion blocks the
  // rest.
  const bool may_elicit = want_eliciting && (probe || CongestionAllows(now));
  if (ack.AckDue(may_elicit, now)) ack.WriteAck(w, frames, now);
  if (!may_elicit) return;
  CryptoStream& cs = crypto_streams_[i];
  while (cs.send.HasPending(kNoLimit)) {
    // The header is reckoned for an offset 65536 beyond SentOffset and a 1200-byte length, so the
    // varints written below take no more room than was kept for them.
    const std::size_t header = frame::CryptoHeaderSize(cs.send.SentOffset() + 65536, 1200);
    if (w.Remaining() <= header) break;
    auto chunk = cs.send.Next(w.Remaining() - header, kNoLimit);
    if (!chunk) break;
    w.Varint(TypeCode(FrameType::kCrypto));
    w.Varint(chunk->offset);
    w.Varint(chunk->length);
    cs.send.Copy(chunk->offset, w.Reserve(chunk->length));
    frames.push_back(SentFrame::Crypto(chunk->offset, chunk->length));
  }
  // A PING when the packet must elicit an acknowledgment and carries nothing else that does.
  auto ping_if_nothing_elicits = [&] {
    if (!PacketBuilder::AckEliciting(frames) && w.Remaining() > 0) {
      w.Byte(TypeCode(FrameType::kPing));
      frames.push_back(SentFrame::Ping());
    }
  };
  if (space == PacketSpace::kApplication) {
    WriteControlFrames(w, frames);
    streams_.WriteStreamFrames(w, frames);
    if (keep_alive_pending_) ping_if_nothing_elicits();
    // Cleared even when another frame already made the packet ack-eliciting; the PING is added
    // only when nothing else elicits.
    keep_alive_pending_ = false;
  }
  if (probe) {
    ping_if_nothing_elicits();
    probes_pending_[i] = 0;
  }
}

// Order matters: take TLS output, check the AEAD limit, start a due key update, then a PMTU probe,
// which fills a datagram of its own. Otherwise one packet per space is added, Initial first.
std::size_t ConnectionCore::NextDatagram(std::span<std::byte> out, Time now) {
  if (ended_ || draining_) return 0;
  // Received datagrams bring the TLS session's output along (OnDatagram); before the first one
  // there is the ClientHello.
  if (!handshake_complete_) OnHandshakeProgress(now);
  if (!close_ && crypto_.AeadLimitReached()) {
    FailWith({TransportErrorCode::kAeadLimitReached, 0, "packet protection key used up"}, now);
  }
  // Our own key updates wait for the confirmed handshake (RFC 9001 §6.1); one that cannot start
  // yet is tried again with the next datagram.
  if (!close_ && handshake_confirmed_ && crypto_.KeyUpdateDue()) crypto_.InitiateKeyUpdate();
  if (std::size_t n = MaybePmtuProbe(out, now)) return n;
  // While closing, a close frame goes out only when one is pending: once per received datagram.
  if (close_ && !close_frame_pending_) return 0;
  const std::size_t max_size = std::min(out.size(), pmtu_.DatagramSize());
  out = out.first(max_size);

  builder_.Begin(max_size);
  for (int i = 0; i < kPacketSpaces; ++i) {
    const auto space = static_cast<PacketSpace>(i);
    if (space_discarded_[i] || !crypto_.CanSeal(space)) continue;
    // 1-RTT packets wait for handshake completion, except to carry a close.
    if (space == PacketSpace::kApplication && !handshake_complete_ && !close_) continue;
    CryptoLayer::Header h;
    h.dcid = peer_cids_.Current();
    h.scid = scid_;
    if (space == PacketSpace::kInitial) h.token = token_;
    h.number = recovery_.NextPacketNumber(space);
    h.largest_acked = kInvalidPacketNumber;
    const std::optional<std::span<std::byte>> room = builder_.Room(space, h);
    // Without room for another packet, the later spaces are left for the next datagram.
    if (!room) break;
    wire::Writer w(*room);
    std::vector<SentFrame> frames = recovery_.TakeFrameList();
    if (close_) {
      WriteClose(space, w);
    } else {
      WriteFrames(space, w, frames, now);
    }
    if (w.Size() == 0) {
      // A packet with no frames is not sealed; its frame list goes back to recovery under
      // kInvalidPacketNumber.
      recovery_.OnPacketSent(space, SentPacket{.number = kInvalidPacketNumber,
                                               .time_sent = now,
                                               .frames = std::move(frames)});
      continue;
    }
    builder_.Add(space, h, w.Size(),
                 SentPacket{.number = h.number, .time_sent = now, .frames = std::move(frames)});
  }
  if (builder_.Empty()) {
    if (close_) close_frame_pending_ = false;
    return 0;
  }
  const std::size_t used = builder_.Seal(out, [&](PacketSpace space, SentPacket packet) {
    // Packet numbers are used up only for packets actually sealed.
    UsePacketNumber(space);
    OnSent(space, std::move(packet), now);
    if (space == PacketSpace::kHandshake && !sent_handshake_packet_) {
      sent_handshake_packet_ = true;
      // The first Handshake packet sent discards the Initial space and its keys.
      DiscardSpace(PacketSpace::kInitial, now);
    }
  });
  if (close_) close_frame_pending_ = false;
  return used;
}

}  // namespace quic
