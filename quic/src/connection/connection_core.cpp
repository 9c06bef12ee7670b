#include "connection/connection_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quic {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::unexpected<TransportError> Violation(TransportErrorCode code, std::uint64_t frame_type,
                                          const char* reason) {
  return std::unexpected(TransportError{code, frame_type, reason});
}

bool ClientInitiated(std::uint64_t id) { return (id & 1) == 0; }
bool Bidirectional(std::uint64_t id) { return (id & 2) == 0; }

Time Earliest(Time a, Time b) {
  if (a == kNever) return b;
  if (b == kNever) return a;
  return std::min(a, b);
}

}  // namespace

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

ConnectionCore::ConnectionCore(const Options& options, CryptoLayer& crypto,
                               std::span<const std::byte> dcid, std::span<const std::byte> scid,
                               Time now, PacketNumberSkipping skipping)
    : options_(options),
      crypto_(crypto),
      skipping_(skipping),
      dcid_(dcid.begin(), dcid.end()),
      scid_(scid.begin(), scid.end()),
      conn_recv_flow_(options.initial_connection_receive_window,
                      options.max_connection_receive_window),
      created_(now),
      last_received_(now) {
  peer_cids_.push_back(PeerConnectionId{0, dcid_, {}});
  payload_.resize(kMaxDatagramSize);
  if (skipping_.mean_gap > 0) packets_until_skip_ = NextSkipGap();
  OnHandshakeProgress(now);
}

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
  if (ended_ || draining_) return;
  if (close_) {
    // In the closing period every datagram is answered with the close again.
    close_frame_pending_ = true;
    return;
  }
  const std::span<const std::byte> whole = datagram;
  std::array<PacketNumber, kPacketSpaces> largest{};
  for (int i = 0; i < kPacketSpaces; ++i) largest[i] = acks_[i].largest;
  bool first = true;
  while (!datagram.empty() && !close_) {
    CryptoLayer::Opened o = crypto_.OpenNext(datagram, largest);
    using Kind = CryptoLayer::Opened::Kind;
    if (o.kind == Kind::kEnd) break;
    if (o.kind == Kind::kUndecryptable) {
      if (first && IsStatelessReset(whole)) {
        EnterDraining({CloseReason::Source::kStatelessReset, 0, 0, "stateless reset"}, now);
        ended_ = true;
        return;
      }
      if (crypto_.AeadLimitReached()) {
        FailWith({TransportErrorCode::kAeadLimitReached, 0, "too many packets failed to open"},
                 now);
        return;
      }
      first = false;
      continue;
    }
    first = false;
    if (o.kind == Kind::kVersionNegotiation) {
      if (!received_first_packet_ && !received_retry_) {
        close_ = CloseReason{CloseReason::Source::kVersionNegotiation, 0, 0,
                             "no compatible QUIC version"};
        ended_ = true;
      }
      return;
    }
    if (o.kind == Kind::kRetry) {
      if (received_first_packet_ || received_retry_ || o.token.empty()) continue;
      received_retry_ = true;
      token_.assign(o.token.begin(), o.token.end());
      dcid_.assign(o.scid.begin(), o.scid.end());
      peer_cids_[0].cid = dcid_;
      crypto_.OnRetry(dcid_);
      recovery_.RestartSpace(PacketSpace::kInitial, now);
      crypto_streams_[0].send.RequeueUnacked();
      return;
    }
    if (auto s = ProcessPacket(o, now); !s) {
      FailWith(s.error(), now);
      return;
    }
    largest[static_cast<int>(o.level)] = acks_[static_cast<int>(o.level)].largest;
  }
  // Packets of the previous key phase may still arrive reordered for a while (RFC 9001 §6.5).
  if (discard_read_keys_at_ == kNever && crypto_.HasPreviousReadKeys()) {
    discard_read_keys_at_ = now + 3 * recovery_.CurrentPto();
  }
  // The TLS session has new output only after new input.
  if (!handshake_complete_ || crypto_received_) OnHandshakeProgress(now);
  crypto_received_ = false;
}

bool ConnectionCore::IsStatelessReset(std::span<const std::byte> d) const {
  if (d.size() < 21 || (static_cast<std::uint8_t>(d[0]) & 0x80) != 0) return false;
  auto tail = d.last(16);
  for (const auto& c : peer_cids_) {
    bool has_token = c.sequence != 0 || peer_.stateless_reset_token.has_value();
    if (!has_token) continue;
    std::uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) {
      diff |= static_cast<std::uint8_t>(tail[i] ^ c.reset_token[i]);
    }
    if (diff == 0) return true;
  }
  return false;
}

std::expected<void, TransportError> ConnectionCore::ProcessPacket(const CryptoLayer::Opened& o,
                                                                  Time now) {
  const int si = static_cast<int>(o.level);
  if (space_discarded_[si]) return {};
  if (o.reserved_bits != 0) {
    return Violation(TransportErrorCode::kProtocolViolation, 0, "reserved header bits set");
  }
  AckState& ack = acks_[si];
  if (static_cast<std::uint64_t>(o.number) < ack.floor ||
      ack.received.Contains(static_cast<std::uint64_t>(o.number))) {
    return {};
  }
  if (o.level == PacketSpace::kInitial && !received_first_packet_ && !o.scid.empty()) {
    dcid_.assign(o.scid.begin(), o.scid.end());
    peer_cids_[0].cid = dcid_;
  }
  received_first_packet_ = true;
  if (o.payload.empty()) {
    return Violation(TransportErrorCode::kProtocolViolation, 0, "packet without frames");
  }
  frame::Reader r(o.payload);
  bool eliciting = false;
  ack_immediately_ = false;
  while (!r.Empty() && !close_) {
    auto f = frame::Parse(r);
    if (!f) return std::unexpected(f.error());
    if (o.level != PacketSpace::kApplication && !frame::AllowedInLongHeaderPacket(*f)) {
      return Violation(TransportErrorCode::kProtocolViolation, 0,
                       "frame not allowed in this packet type");
    }
    eliciting = eliciting || frame::IsAckEliciting(*f);
    if (auto s = ProcessFrame(o.level, *f, now); !s) return s;
  }
  const auto pn = static_cast<std::uint64_t>(o.number);
  bool out_of_order = ack.largest != kInvalidPacketNumber && o.number != ack.largest + 1;
  ack.received.Add(pn, pn + 1);
  if (ack.received.Count() > 32) {
    ack.received.KeepHighest(32);
    ack.floor = ack.received.First()->first;
  }
  if (o.number > ack.largest) {
    ack.largest = o.number;
    ack.largest_time = now;
  }
  if (eliciting) {
    ack.ack_pending = true;
    ++ack.unacked_eliciting;
    // Every second ack-eliciting packet is acknowledged at first; in a long flow with a measured
    // round trip, every kBulkAckEvery-th, or a quarter of the minimum RTT after the first one
    // waiting: far fewer ACKs for the peer to process and for us to send (RFC 9000 section
    // 13.2.2 leaves the choice open), and still several per round trip.
    const bool bulk = o.level == PacketSpace::kApplication && o.number >= kBulkAckAfter &&
                      Rtt().MinRTT() > Duration::zero();
    const int every = bulk ? kBulkAckEvery : 2;
    if (o.level != PacketSpace::kApplication || ack.unacked_eliciting >= every || out_of_order ||
        ack_immediately_) {
      ack.ack_now = true;
    } else if (ack.ack_deadline == kNever) {
      const Duration delay =
          bulk ? std::clamp<Duration>(Rtt().MinRTT() / 4, kMinBulkAckDelay, kMaxAckDelay)
               : kMaxAckDelay;
      ack.ack_deadline = now + delay;
    }
  }
  last_received_ = now;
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
            std::uint64_t exponent =
                space == PacketSpace::kApplication ? peer_.ack_delay_exponent : 3;
            std::uint64_t us = exponent > 20 ? 0 : a.ack_delay << exponent;
            if (us > 10'000'000) us = 10'000'000;
            auto r = recovery_.OnAckReceived(space, a, std::chrono::microseconds(us), now);
            if (r && space == PacketSpace::kApplication) {
              crypto_.OnApplicationAck(static_cast<PacketNumber>(a.largest));
            }
            return r;
          },
          [&](const frame::Crypto& c) -> Result {
            crypto_received_ = true;
            CryptoStream& cs = crypto_streams_[static_cast<int>(space)];
            if (auto s =
                    cs.recv.Insert(c.offset, c.data, false, cs.recv.ReadOffset() + kMaxCryptoBuffer,
                                   TransportErrorCode::kCryptoBufferExceeded);
                !s) {
              return s;
            }
            std::byte buf[4096];
            while (std::size_t n = cs.recv.Read(buf)) {
              if (auto s = crypto_.OnCryptoData(space, std::span(buf, n)); !s) return s;
            }
            return {};
          },
          [](const frame::NewToken&) -> Result { return {}; },
          [&](const frame::Stream& s) -> Result {
            // The end of a stream is acknowledged at once: the peer frees the stream, and its
            // stream limit with it, only when it knows its FIN arrived.
            if (s.fin) ack_immediately_ = true;
            return OnStreamFrame(s, now);
          },
          [&](const frame::ResetStream& rs) -> Result {
            auto s = StreamForFrame(rs.stream_id, false);
            if (!s) return std::unexpected(s.error());
            if (!*s) return {};
            Stream& st = **s;
            if (rs.final_size > st.recv_flow.Limit()) {
              return Violation(TransportErrorCode::kFlowControlError, 0x04,
                               "final size beyond the stream window");
            }
            std::uint64_t grow = rs.final_size - std::min(rs.final_size, st.recv.HighestOffset());
            if (conn_received_ + grow > conn_recv_flow_.Limit()) {
              return Violation(TransportErrorCode::kFlowControlError, 0x04,
                               "final size beyond the connection window");
            }
            if (auto r = st.recv.SetFinalSize(rs.final_size); !r) {
              auto e = r.error();
              e.frame_type = 0x04;
              return std::unexpected(e);
            }
            conn_received_ += grow;
            if (!st.peer_reset_code) {
              st.peer_reset_code = rs.error_code;
              conn_consumed_ += rs.final_size - std::min(rs.final_size, st.recv.ReadOffset());
              st.recv.Discard();
              if (conn_recv_flow_.OnConsumed(conn_consumed_, now, Rtt().SmoothedRTT())) {
                max_data_pending_ = true;
              }
            }
            MaybeForget(st);
            return {};
          },
          [&](const frame::StopSending& ss) -> Result {
            auto s = StreamForFrame(ss.stream_id, true);
            if (!s) return std::unexpected(s.error());
            if (!*s) return {};
            Stream& st = **s;
            if (st.stop_sending_code) return {};
            st.stop_sending_code = ss.error_code;
            write_closed_events_.push_back(st.id);
            if (!st.reset_code && !st.send.AllAcked()) {
              st.reset_code = ss.error_code;
              st.reset_pending = true;
              st.send.Discard();
              QueueStream(st);
            }
            return {};
          },
          [&](const frame::MaxData& m) -> Result {
            if (conn_send_flow_.Raise(m.maximum)) {
              for (auto& [id, st] : streams_) {
                if (st->send.HasPending(st->send_flow.Limit())) QueueStream(*st);
              }
            }
            return {};
          },
          [&](const frame::MaxStreamData& m) -> Result {
            auto s = StreamForFrame(m.stream_id, true);
            if (!s) return std::unexpected(s.error());
            if (*s && (*s)->send_flow.Raise(m.maximum)) QueueStream(**s);
            return {};
          },
          [&](const frame::MaxStreams& m) -> Result {
            if (m.bidi) peer_max_streams_bidi_ = std::max(peer_max_streams_bidi_, m.maximum);
            return {};
          },
          [](const frame::DataBlocked&) -> Result { return {}; },
          [](const frame::StreamDataBlocked&) -> Result { return {}; },
          [](const frame::StreamsBlocked&) -> Result { return {}; },
          [&](const frame::NewConnectionId& n) -> Result { return OnNewConnectionId(n); },
          [&](const frame::RetireConnectionId& r) -> Result {
            // We issue no connection IDs beyond the first.
            if (r.sequence > 0) {
              return Violation(TransportErrorCode::kProtocolViolation, 0x19,
                               "retirement of a connection ID never issued");
            }
            return {};
          },
          [&](const frame::PathChallenge& p) -> Result {
            if (path_responses_.size() >= kMaxPendingPathResponses) {
              return Violation(TransportErrorCode::kProtocolViolation, 0x1a,
                               "too many PATH_CHALLENGE frames");
            }
            path_responses_.push_back(p.data);
            return {};
          },
          [](const frame::PathResponse&) -> Result { return {}; },
          [&](const frame::ConnectionClose& c) -> Result {
            EnterDraining(CloseReason{c.application ? CloseReason::Source::kRemoteApplication
                                                    : CloseReason::Source::kRemoteTransport,
                                      c.error_code, c.frame_type,
                                      std::string(reinterpret_cast<const char*>(c.reason.data()),
                                                  c.reason.size())},
                          now);
            return {};
          },
          [&](const frame::HandshakeDone&) -> Result {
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

std::expected<ConnectionCore::Stream*, TransportError> ConnectionCore::StreamForFrame(
    std::uint64_t id, bool sending_frame) {
  if (Stream* s = FindStream(id)) return s;
  if (!Bidirectional(id)) {
    if (ClientInitiated(id)) {
      // We open no unidirectional streams.
      return Violation(TransportErrorCode::kStreamStateError, 0, "frame for an unopened stream");
    }
    if (sending_frame) {
      return Violation(TransportErrorCode::kStreamStateError, 0,
                       "flow frame for a receive-only stream");
    }
    return Violation(TransportErrorCode::kStreamLimitError, 0,
                     "unidirectional stream beyond the limit of 0");
  }
  if (ClientInitiated(id)) {
    if (id >= next_bidi_id_) {
      return Violation(TransportErrorCode::kStreamStateError, 0, "frame for an unopened stream");
    }
    return nullptr;  // closed and forgotten
  }
  std::uint64_t index = id >> 2;
  if (index >= options_.max_incoming_streams) {
    return Violation(TransportErrorCode::kStreamLimitError, 0, "stream beyond the stream limit");
  }
  if (index < incoming_bidi_opened_) return nullptr;
  incoming_bidi_opened_ = index + 1;
  auto st = std::make_unique<Stream>(
      id, options_.stream_send_buffer, options_.initial_stream_receive_window,
      options_.max_stream_receive_window, peer_.initial_max_stream_data_bidi_local);
  // Incoming streams are never read: their data is dropped as it comes and its credit
  // returned, so they cannot hold the connection window.
  st->incoming = true;
  st->recv.Discard();
  Stream* raw = st.get();
  streams_.emplace(id, std::move(st));
  return raw;
}

std::expected<void, TransportError> ConnectionCore::OnStreamFrame(const frame::Stream& f,
                                                                  Time now) {
  auto s = StreamForFrame(f.stream_id, false);
  if (!s) {
    auto e = s.error();
    e.frame_type = 0x08;
    return std::unexpected(e);
  }
  if (!*s) return {};
  Stream& st = **s;
  const std::uint64_t end = f.offset + f.data.size();
  const std::uint64_t grow = end - std::min(end, st.recv.HighestOffset());
  if (conn_received_ + grow > conn_recv_flow_.Limit()) {
    return Violation(TransportErrorCode::kFlowControlError, 0x08,
                     "data beyond the connection window");
  }
  if (auto r = st.recv.Insert(f.offset, f.data, f.fin, st.recv_flow.Limit(),
                              TransportErrorCode::kFlowControlError);
      !r) {
    auto e = r.error();
    e.frame_type = 0x08;
    return std::unexpected(e);
  }
  conn_received_ += grow;
  if (st.incoming || st.cancel_read_code || st.peer_reset_code) {
    conn_consumed_ += grow;
    if (conn_recv_flow_.OnConsumed(conn_consumed_, now, Rtt().SmoothedRTT())) {
      max_data_pending_ = true;
    }
  }
  return {};
}

std::expected<void, TransportError> ConnectionCore::OnNewConnectionId(
    const frame::NewConnectionId& n) {
  if (dcid_.empty()) {
    return Violation(TransportErrorCode::kProtocolViolation, 0x18,
                     "NEW_CONNECTION_ID from a peer with a zero-length connection ID");
  }
  auto queue_retire = [&](std::uint64_t seq) -> std::expected<void, TransportError> {
    if (retirements_pending_.size() >= kMaxPendingRetirements) {
      return Violation(TransportErrorCode::kConnectionIdLimitError, 0x18,
                       "too many connection IDs to retire");
    }
    retirements_pending_.push_back(seq);
    return {};
  };
  if (n.sequence < retire_prior_to_) return queue_retire(n.sequence);
  for (const auto& c : peer_cids_) {
    if (c.sequence == n.sequence) {
      if (!std::equal(c.cid.begin(), c.cid.end(), n.connection_id.begin(), n.connection_id.end())) {
        return Violation(TransportErrorCode::kProtocolViolation, 0x18,
                         "connection ID sequence number reused");
      }
      return {};
    }
  }
  peer_cids_.push_back(PeerConnectionId{
      n.sequence, std::vector<std::byte>(n.connection_id.begin(), n.connection_id.end()),
      n.reset_token});
  if (n.retire_prior_to > retire_prior_to_) {
    retire_prior_to_ = n.retire_prior_to;
    for (auto it = peer_cids_.begin(); it != peer_cids_.end();) {
      if (it->sequence < retire_prior_to_) {
        if (auto r = queue_retire(it->sequence); !r) return r;
        it = peer_cids_.erase(it);
      } else {
        ++it;
      }
    }
    if (current_cid_sequence_ < retire_prior_to_) {
      auto next =
          std::min_element(peer_cids_.begin(), peer_cids_.end(),
                           [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
      current_cid_sequence_ = next->sequence;
      dcid_ = next->cid;
    }
  }
  if (peer_cids_.size() > kActiveConnectionIdLimit) {
    return Violation(TransportErrorCode::kConnectionIdLimitError, 0x18,
                     "more connection IDs than active_connection_id_limit");
  }
  return {};
}

void ConnectionCore::OnHandshakeProgress(Time now) {
  for (int i = 0; i < kPacketSpaces; ++i) {
    CryptoStream& cs = crypto_streams_[i];
    cs.scratch.clear();
    crypto_.TakeCryptoData(static_cast<PacketSpace>(i), cs.scratch);
    if (!cs.scratch.empty()) cs.send.Append(cs.scratch);
  }
  if (!have_peer_params_) {
    if (const TransportParameters* p = crypto_.PeerParameters()) ApplyPeerParameters(*p);
  }
  if (!handshake_complete_ && crypto_.HandshakeComplete()) {
    handshake_complete_ = true;
    last_received_ = now;
  }
}

void ConnectionCore::ApplyPeerParameters(const TransportParameters& p) {
  have_peer_params_ = true;
  peer_ = p;
  conn_send_flow_.Raise(p.initial_max_data);
  peer_max_streams_bidi_ = std::max(peer_max_streams_bidi_, p.initial_max_streams_bidi);
  recovery_.SetMaxAckDelay(std::chrono::milliseconds(p.max_ack_delay_ms));
  if (p.stateless_reset_token) {
    std::memcpy(peer_cids_[0].reset_token.data(), p.stateless_reset_token->data(), 16);
  }
  for (auto& [id, st] : streams_) {
    st->send_flow.Raise(ClientInitiated(id) ? p.initial_max_stream_data_bidi_remote
                                            : p.initial_max_stream_data_bidi_local);
  }
}

// ---------------------------------------------------------------- closing and timers

void ConnectionCore::EnterClosing(CloseReason reason, Time now) {
  if (close_) return;
  close_ = std::move(reason);
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * recovery_.CurrentPto();
}

void ConnectionCore::EnterDraining(CloseReason reason, Time now) {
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
  acks_[i] = AckState{};
  probes_pending_[i] = 0;
}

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
  if (close_) return close_deadline_;
  Time t = recovery_.NextTimeout();
  if (!handshake_complete_) t = Earliest(t, created_ + options_.handshake_timeout);
  if (Duration idle = IdleTimeout(); idle.count() > 0) t = Earliest(t, last_received_ + idle);
  t = Earliest(t, acks_[2].ack_pending ? acks_[2].ack_deadline : kNever);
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
  if (close_) {
    if (now >= close_deadline_) ended_ = true;
    return;
  }
  if (!handshake_complete_ && now >= created_ + options_.handshake_timeout) {
    close_ = CloseReason{CloseReason::Source::kHandshakeTimeout, 0, 0,
                         "timeout: handshake did not complete in time"};
    ended_ = true;
    return;
  }
  if (Duration idle = IdleTimeout(); idle.count() > 0 && now >= last_received_ + idle) {
    close_ =
        CloseReason{CloseReason::Source::kIdleTimeout, 0, 0, "timeout: no recent network activity"};
    ended_ = true;
    return;
  }
  if (recovery_.NextTimeout() != kNever && now >= recovery_.NextTimeout()) {
    recovery_.OnTimeout(now);
  }
  AckState& app = acks_[2];
  if (app.ack_pending && app.ack_deadline != kNever && now >= app.ack_deadline) app.ack_now = true;
  if (options_.keep_alive_period.count() > 0 && handshake_complete_) {
    Duration period = options_.keep_alive_period;
    if (Duration idle = IdleTimeout(); idle.count() > 0) period = std::min(period, idle / 2);
    if (now >= std::max(last_received_, last_ack_eliciting_sent_) + period) {
      keep_alive_pending_ = true;
    }
  }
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
        if (Stream* s = FindStream(f.stream_id)) {
          s->send.OnAcked({f.offset, static_cast<std::size_t>(f.length), f.fin});
          MaybeForget(*s);
        }
        break;
      case SentFrame::Kind::kResetStream:
        if (Stream* s = FindStream(f.stream_id)) {
          s->reset_acked = true;
          MaybeForget(*s);
        }
        break;
      case SentFrame::Kind::kPmtuProbe:
        pmtu_.in_flight = false;
        pmtu_.done = true;
        if (f.value > max_datagram_size_) {
          max_datagram_size_ = static_cast<std::size_t>(f.value);
          recovery_.SetMaxDatagramSize(static_cast<ByteCount>(f.value));
        }
        break;
      default:
        break;
    }
  }
}

void ConnectionCore::OnPacketLost(PacketSpace space, const SentPacket& p) {
  for (const SentFrame& f : p.frames) {
    Stream* s = nullptr;
    if (f.kind == SentFrame::Kind::kStream || f.kind == SentFrame::Kind::kResetStream ||
        f.kind == SentFrame::Kind::kStopSending || f.kind == SentFrame::Kind::kMaxStreamData) {
      s = FindStream(f.stream_id);
      if (!s) continue;
    }
    switch (f.kind) {
      case SentFrame::Kind::kCrypto:
        crypto_streams_[static_cast<int>(space)].send.OnLost(
            {f.offset, static_cast<std::size_t>(f.length), false});
        break;
      case SentFrame::Kind::kStream:
        s->send.OnLost({f.offset, static_cast<std::size_t>(f.length), f.fin});
        QueueStream(*s);
        break;
      case SentFrame::Kind::kResetStream:
        s->reset_pending = true;
        QueueStream(*s);
        break;
      case SentFrame::Kind::kStopSending:
        if (!s->recv.Finished() && !s->peer_reset_code) {
          s->stop_sending_pending = true;
          QueueStream(*s);
        }
        break;
      case SentFrame::Kind::kMaxStreamData:
        if (!s->recv.FinalSize()) {
          s->max_stream_data_pending = true;
          QueueStream(*s);
        }
        break;
      case SentFrame::Kind::kMaxData:
        max_data_pending_ = true;
        break;
      case SentFrame::Kind::kRetireConnectionId:
        retirements_pending_.push_back(f.value);
        break;
      case SentFrame::Kind::kStreamsBlocked:
        if (streams_blocked_reported_at_ == f.value && peer_max_streams_bidi_ == f.value) {
          streams_blocked_pending_ = true;
        }
        break;
      case SentFrame::Kind::kPmtuProbe:
        pmtu_.in_flight = false;
        if (++pmtu_.lost >= kMaxPmtuProbes) pmtu_.done = true;
        break;
      default:
        break;
    }
  }
}

void ConnectionCore::OnProbeTimeout(PacketSpace space) {
  int i = static_cast<int>(space);
  // Two probe timeouts in a row after the datagrams grew: perhaps the path no longer carries
  // them (a black hole), so back to the size every path must take, for good.
  if (space == PacketSpace::kApplication && max_datagram_size_ > kMinInitialDatagramSize &&
      recovery_.PtoCount() >= 2) {
    max_datagram_size_ = kMinInitialDatagramSize;
    pmtu_.done = true;
  }
  probes_pending_[i] = 1;
  // Handshake data is sent again whole: a lone PING cannot rebuild state the peer never got.
  crypto_streams_[i].send.RequeueUnacked();
}

// ---------------------------------------------------------------- streams

ConnectionCore::Stream* ConnectionCore::FindStream(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const ConnectionCore::Stream* ConnectionCore::FindStream(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void ConnectionCore::QueueStream(Stream& s) {
  if (s.queued) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

std::optional<std::uint64_t> ConnectionCore::OpenStream() {
  if (close_ || !handshake_complete_) return std::nullopt;
  std::uint64_t index = next_bidi_id_ >> 2;
  if (index >= peer_max_streams_bidi_) {
    if (streams_blocked_reported_at_ != peer_max_streams_bidi_) {
      streams_blocked_reported_at_ = peer_max_streams_bidi_;
      streams_blocked_pending_ = true;
    }
    return std::nullopt;
  }
  std::uint64_t id = next_bidi_id_;
  next_bidi_id_ += 4;
  auto st = std::make_unique<Stream>(
      id, options_.stream_send_buffer, options_.initial_stream_receive_window,
      options_.max_stream_receive_window, peer_.initial_max_stream_data_bidi_remote);
  conn_recv_flow_.EnsureWindowAtLeast(options_.initial_stream_receive_window * 3 / 2);
  streams_.emplace(id, std::move(st));
  return id;
}

std::size_t ConnectionCore::StreamWrite(std::uint64_t id, std::span<const std::byte> data) {
  Stream* s = FindStream(id);
  if (!s || close_ || s->reset_code) return 0;
  std::size_t n = s->send.Append(data);
  if (n > 0) QueueStream(*s);
  return n;
}

std::size_t ConnectionCore::StreamSendSpace(std::uint64_t id) const {
  const Stream* s = FindStream(id);
  if (!s || s->reset_code) return 0;
  return s->send.FreeSpace();
}

void ConnectionCore::StreamFinish(std::uint64_t id) {
  Stream* s = FindStream(id);
  if (!s || s->reset_code || s->send.FinQueued() || close_) return;
  s->send.Finish();
  QueueStream(*s);
}

void ConnectionCore::StreamCancelWrite(std::uint64_t id, std::uint64_t code) {
  Stream* s = FindStream(id);
  if (!s || s->reset_code || s->send.FinQueued() || close_) return;
  s->reset_code = code;
  s->reset_pending = true;
  s->send.Discard();
  QueueStream(*s);
}

void ConnectionCore::StreamCancelRead(std::uint64_t id, std::uint64_t code) {
  Stream* s = FindStream(id);
  if (!s || s->cancel_read_code || s->peer_reset_code || s->recv.AllReceived() || close_) return;
  s->cancel_read_code = code;
  s->stop_sending_pending = true;
  // Data already held and still to come is credited back to the connection.
  conn_consumed_ += s->recv.HighestOffset() - s->recv.ReadOffset();
  s->recv.Discard();
  QueueStream(*s);
}

ConnectionCore::ReadResult ConnectionCore::StreamRead(std::uint64_t id, std::span<std::byte> out,
                                                      Time now) {
  ReadResult r;
  Stream* s = FindStream(id);
  if (!s) return r;
  r.reset_code = s->peer_reset_code;
  if (r.reset_code || s->cancel_read_code) return r;
  r.count = s->recv.Read(out);
  r.fin = s->recv.Finished();
  if (r.count > 0) {
    conn_consumed_ += r.count;
    if (!s->recv.FinalSize()) {
      if (s->recv_flow.OnConsumed(s->recv.ReadOffset(), now, Rtt().SmoothedRTT())) {
        s->max_stream_data_pending = true;
        conn_recv_flow_.EnsureWindowAtLeast(s->recv_flow.Window() * 3 / 2);
        QueueStream(*s);
        r.credit_due = true;
      }
    }
    if (conn_recv_flow_.OnConsumed(conn_consumed_, now, Rtt().SmoothedRTT())) {
      max_data_pending_ = true;
      r.credit_due = true;
    }
  }
  if (r.fin) MaybeForget(*s);
  return r;
}

bool ConnectionCore::StreamReadCanceled(std::uint64_t id) const {
  const Stream* s = FindStream(id);
  return !s || s->cancel_read_code.has_value();
}

bool ConnectionCore::StreamWriteClosed(std::uint64_t id) const {
  const Stream* s = FindStream(id);
  return !s || s->send.FinQueued() || s->reset_code || s->stop_sending_code;
}

std::optional<std::uint64_t> ConnectionCore::StreamStopSendingCode(std::uint64_t id) const {
  const Stream* s = FindStream(id);
  return s ? s->stop_sending_code : std::nullopt;
}

void ConnectionCore::StreamRelease(std::uint64_t id) {
  if (Stream* s = FindStream(id)) {
    s->released = true;
    MaybeForget(*s);
  }
}

void ConnectionCore::MaybeForget(Stream& s) {
  if (!s.released) return;
  bool send_done = s.reset_code ? s.reset_acked : s.send.AllAcked();
  bool recv_done = s.recv.Finished() || s.peer_reset_code || s.cancel_read_code;
  if (!send_done || !recv_done) return;
  if (s.queued) std::erase(send_queue_, s.id);
  streams_.erase(s.id);
}

std::vector<std::uint64_t> ConnectionCore::TakeWriteClosedEvents() {
  std::vector<std::uint64_t> out;
  out.swap(write_closed_events_);
  return out;
}

// ---------------------------------------------------------------- sending

bool ConnectionCore::CongestionAllows(Time now) {
  CongestionController& cc = recovery_.Controller();
  const ByteCount in_flight = recovery_.BytesInFlight();
  if (cc.CanSend(in_flight) && cc.HasPacingBudget(now)) return true;
  pacing_deadline_ = cc.TimeUntilSend(in_flight);
  if (pacing_deadline_ != kNever && pacing_deadline_ <= now) pacing_deadline_ = kNever;
  return false;
}

bool ConnectionCore::HasAckElicitingToSend(PacketSpace space) const {
  int i = static_cast<int>(space);
  if (probes_pending_[i] > 0) return true;
  if (crypto_streams_[i].send.HasPending(kNoLimit)) return true;
  if (space != PacketSpace::kApplication || !handshake_complete_) return false;
  return max_data_pending_ || !path_responses_.empty() || !retirements_pending_.empty() ||
         streams_blocked_pending_ || data_blocked_pending_ || keep_alive_pending_ ||
         !send_queue_.empty();
}

bool ConnectionCore::WriteAckFrame(PacketSpace space, frame::Writer& w,
                                   std::vector<SentFrame>& sent, Time now) {
  AckState& a = acks_[static_cast<int>(space)];
  if (a.received.Empty()) return false;
  std::array<frame::AckRange, 32> ranges;
  std::size_t n = 0;
  const auto& map = a.received.Ranges();
  for (auto it = map.rbegin(); it != map.rend() && n < ranges.size(); ++it) {
    ranges[n++] = frame::AckRange{it->first, it->second - 1};
  }
  std::uint64_t delay = 0;
  if (space == PacketSpace::kApplication && a.largest_time != kNever && now > a.largest_time) {
    delay =
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - a.largest_time).count()) >>
        kAckDelayExponent;
  }
  while (n > 0 && frame::AckSize(std::span(ranges).first(n), delay) > w.Remaining()) --n;
  if (n == 0) return false;
  frame::WriteAck(w, std::span(ranges).first(n), delay);
  sent.push_back(
      SentFrame{SentFrame::Kind::kAck, false, 0, 0, 0, static_cast<std::uint64_t>(a.largest)});
  a.ack_pending = false;
  a.ack_now = false;
  a.unacked_eliciting = 0;
  a.ack_deadline = kNever;
  return true;
}

void ConnectionCore::WriteControlFrames(frame::Writer& w, std::vector<SentFrame>& sent) {
  auto fits = [&](const frame::Frame& f) { return frame::EncodedSize(f) <= w.Remaining(); };
  if (max_data_pending_) {
    frame::MaxData f{conn_recv_flow_.Limit()};
    if (fits(f)) {
      frame::Write(w, f);
      sent.push_back({SentFrame::Kind::kMaxData, false, 0, 0, 0, f.maximum});
      max_data_pending_ = false;
    }
  }
  while (!path_responses_.empty()) {
    frame::PathResponse f{path_responses_.front()};
    if (!fits(f)) break;
    frame::Write(w, f);
    sent.push_back({SentFrame::Kind::kPathResponse});
    path_responses_.pop_front();
  }
  while (!retirements_pending_.empty()) {
    frame::RetireConnectionId f{retirements_pending_.back()};
    if (!fits(f)) break;
    frame::Write(w, f);
    sent.push_back({SentFrame::Kind::kRetireConnectionId, false, 0, 0, 0, f.sequence});
    retirements_pending_.pop_back();
  }
  if (streams_blocked_pending_) {
    frame::StreamsBlocked f{true, peer_max_streams_bidi_};
    if (fits(f)) {
      frame::Write(w, f);
      sent.push_back({SentFrame::Kind::kStreamsBlocked, false, 0, 0, 0, f.limit});
      streams_blocked_pending_ = false;
    }
  }
  if (data_blocked_pending_) {
    frame::DataBlocked f{conn_send_flow_.Limit()};
    if (fits(f)) {
      frame::Write(w, f);
      sent.push_back({SentFrame::Kind::kDataBlocked, false, 0, 0, 0, f.limit});
      data_blocked_pending_ = false;
    }
  }
}

void ConnectionCore::WriteStreamFrames(frame::Writer& w, std::vector<SentFrame>& sent) {
  auto fits = [&](const frame::Frame& f) { return frame::EncodedSize(f) <= w.Remaining(); };
  std::size_t rounds = send_queue_.size();
  while (rounds-- > 0 && !send_queue_.empty() && w.Remaining() > 0) {
    std::uint64_t id = send_queue_.front();
    send_queue_.pop_front();
    Stream* s = FindStream(id);
    if (!s) continue;
    s->queued = false;
    bool full = false;
    if (s->reset_pending) {
      frame::ResetStream f{id, *s->reset_code, s->send.SentOffset()};
      if (fits(f)) {
        frame::Write(w, f);
        sent.push_back({SentFrame::Kind::kResetStream, false, id, f.final_size, 0, f.error_code});
        s->reset_pending = false;
      } else {
        full = true;
      }
    }
    if (s->stop_sending_pending && !full) {
      frame::StopSending f{id, *s->cancel_read_code};
      if (fits(f)) {
        frame::Write(w, f);
        sent.push_back({SentFrame::Kind::kStopSending, false, id, 0, 0, f.error_code});
        s->stop_sending_pending = false;
      } else {
        full = true;
      }
    }
    if (s->max_stream_data_pending && !full) {
      frame::MaxStreamData f{id, s->recv_flow.Limit()};
      if (fits(f)) {
        frame::Write(w, f);
        sent.push_back({SentFrame::Kind::kMaxStreamData, false, id, 0, 0, f.maximum});
        s->max_stream_data_pending = false;
      } else {
        full = true;
      }
    }
    while (!full && !s->reset_code) {
      const std::uint64_t conn_room = conn_send_flow_.Limit() - conn_sent_;
      const std::uint64_t limit = std::min(s->send_flow.Limit(), s->send.SentOffset() + conn_room);
      if (!s->send.HasPending(limit)) break;
      const std::size_t header = frame::StreamHeaderSize(id, s->send.SentOffset() + 1, 1200, true);
      if (w.Remaining() <= header) {
        full = true;
        break;
      }
      const std::uint64_t before = s->send.SentOffset();
      auto chunk = s->send.Next(w.Remaining() - header, limit);
      if (!chunk) break;
      conn_sent_ += s->send.SentOffset() - before;
      // Write the frame header, then copy the data straight from the send buffer.
      w.Byte(static_cast<std::uint8_t>(0x08 | (chunk->offset ? 0x04 : 0) | 0x02 |
                                       (chunk->fin ? 0x01 : 0)));
      w.Varint(id);
      if (chunk->offset) w.Varint(chunk->offset);
      w.Varint(chunk->length);
      std::span<std::byte> dst = w.Reserve(chunk->length);
      s->send.Copy(chunk->offset, dst);
      sent.push_back({SentFrame::Kind::kStream, chunk->fin, id, chunk->offset, chunk->length, 0});
    }
    if (s->send.BlockedByFlowControl(s->send_flow.Limit()) &&
        s->send_flow.ShouldSendBlocked(s->send.SentOffset())) {
      frame::StreamDataBlocked f{id, s->send_flow.Limit()};
      if (fits(f)) {
        frame::Write(w, f);
        sent.push_back({SentFrame::Kind::kStreamDataBlocked, false, id, 0, 0, f.limit});
      }
    }
    if (conn_sent_ >= conn_send_flow_.Limit() && s->send.HasPending(s->send_flow.Limit()) &&
        conn_send_flow_.ShouldSendBlocked(conn_sent_)) {
      data_blocked_pending_ = true;
    }
    const std::uint64_t conn_room = conn_send_flow_.Limit() - conn_sent_;
    const std::uint64_t limit = std::min(s->send_flow.Limit(), s->send.SentOffset() + conn_room);
    bool more = s->reset_pending || s->stop_sending_pending || s->max_stream_data_pending ||
                (!s->reset_code && s->send.HasPending(limit));
    if (more) {
      s->queued = true;
      if (full) {
        send_queue_.push_front(id);
        break;
      }
      send_queue_.push_back(id);
    }
  }
}

void ConnectionCore::UsePacketNumber(PacketSpace space) {
  recovery_.AllocatePacketNumber(space);
  if (space == PacketSpace::kApplication && packets_until_skip_ > 0 && --packets_until_skip_ == 0) {
    recovery_.SkipPacketNumber(space);
    packets_until_skip_ = NextSkipGap();
  }
}

std::size_t ConnectionCore::MaybePmtuProbe(std::span<std::byte> out, Time now) {
  constexpr PacketSpace kApp = PacketSpace::kApplication;
  // Only a connection with stream data to send gains from larger datagrams; an idle one is not
  // made to carry a probe.
  if (pmtu_.done || pmtu_.in_flight || close_ || !handshake_confirmed_ || !have_peer_params_ ||
      send_queue_.empty() || !crypto_.CanSeal(kApp)) {
    return 0;
  }
  const std::size_t target = static_cast<std::size_t>(
      std::min<std::uint64_t>({kMaxDatagramSize, peer_.max_udp_payload_size, out.size()}));
  if (target <= max_datagram_size_) {
    pmtu_.done = true;
    return 0;
  }
  if (!CongestionAllows(now)) return 0;
  CryptoLayer::Header h;
  h.dcid = dcid_;
  h.scid = scid_;
  h.number = recovery_.NextPacketNumber(kApp);
  h.largest_acked = kInvalidPacketNumber;
  // A PING padded so that the sealed packet fills the datagram exactly.
  std::size_t length = target - std::min(target, crypto_.Overhead(kApp, h, target));
  while (length > 0 && crypto_.Overhead(kApp, h, length) + length > target) --length;
  if (length < 4) {
    pmtu_.done = true;
    return 0;
  }
  std::span<std::byte> payload = std::span(payload_).first(length);
  std::fill(payload.begin(), payload.end(), std::byte{0});
  payload[0] = std::byte{0x01};
  const std::size_t n = crypto_.Seal(kApp, h, payload, out);
  if (n == 0) return 0;
  UsePacketNumber(kApp);
  std::vector<SentFrame> frames = recovery_.TakeFrameList();
  frames.push_back({SentFrame::Kind::kPmtuProbe, false, 0, 0, 0, n});
  SentPacket packet;
  packet.number = h.number;
  packet.time_sent = now;
  packet.size = static_cast<ByteCount>(n);
  packet.ack_eliciting = true;
  packet.frames = std::move(frames);
  packet.pmtu_probe = true;
  last_ack_eliciting_sent_ = now;
  if (!sent_eliciting_since_receive_) {
    sent_eliciting_since_receive_ = true;
    last_received_ = std::max(last_received_, now);
  }
  recovery_.OnPacketSent(kApp, std::move(packet));
  pmtu_.in_flight = true;
  return n;
}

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
  const std::size_t max_size = std::min(out.size(), max_datagram_size_);
  out = out.first(max_size);

  struct Built {
    PacketSpace space;
    CryptoLayer::Header header;
    std::size_t payload_begin;
    std::size_t payload_end;
    SentPacket packet;
  };
  std::array<Built, kPacketSpaces> built;
  std::size_t count = 0;
  std::size_t datagram_size = 0;  // sealed size of the packets so far
  std::size_t payload_used = 0;   // bytes of payload_ used
  bool has_initial = false;

  for (int i = 0; i < kPacketSpaces; ++i) {
    const auto space = static_cast<PacketSpace>(i);
    if (space_discarded_[i] || !crypto_.CanSeal(space)) continue;
    if (space == PacketSpace::kApplication && !handshake_complete_ && !close_) continue;
    CryptoLayer::Header h;
    h.dcid = dcid_;
    h.scid = scid_;
    if (space == PacketSpace::kInitial) h.token = token_;
    h.number = recovery_.NextPacketNumber(space);
    h.largest_acked = kInvalidPacketNumber;
    const std::size_t overhead = crypto_.Overhead(space, h, max_size);
    if (datagram_size + overhead + 8 > max_size) break;
    std::span<std::byte> payload =
        std::span(payload_).subspan(payload_used, max_size - datagram_size - overhead);
    frame::Writer w(payload);
    std::vector<SentFrame> frames = recovery_.TakeFrameList();
    bool eliciting = false;

    if (close_) {
      if (!close_frame_pending_) return 0;
      frame::ConnectionClose c;
      c.application = close_->source == CloseReason::Source::kLocalApplication;
      c.error_code = close_->code;
      c.frame_type = close_->frame_type;
      c.reason = std::as_bytes(std::span(close_->reason));
      if (c.reason.size() > 512) c.reason = c.reason.first(512);
      if (space != PacketSpace::kApplication && c.application) {
        // Before the handshake completes an application's close travels as a transport one
        // without details (RFC 9000 section 10.2.3).
        c.application = false;
        c.error_code = static_cast<std::uint64_t>(TransportErrorCode::kApplicationError);
        c.reason = {};
      }
      frame::Write(w, c);
    } else {
      AckState& ack = acks_[i];
      const bool want_eliciting = HasAckElicitingToSend(space);
      const bool probe = probes_pending_[i] > 0;
      const bool may_elicit = want_eliciting && (probe || CongestionAllows(now));
      const bool ack_due = ack.ack_pending &&
                           (ack.ack_now || space != PacketSpace::kApplication ||
                            (ack.ack_deadline != kNever && now >= ack.ack_deadline) || may_elicit);
      if (ack_due) WriteAckFrame(space, w, frames, now);
      if (may_elicit) {
        CryptoStream& cs = crypto_streams_[i];
        while (cs.send.HasPending(kNoLimit)) {
          const std::size_t header = frame::CryptoHeaderSize(cs.send.SentOffset() + 65536, 1200);
          if (w.Remaining() <= header) break;
          auto chunk = cs.send.Next(w.Remaining() - header, kNoLimit);
          if (!chunk) break;
          w.Varint(0x06);
          w.Varint(chunk->offset);
          w.Varint(chunk->length);
          cs.send.Copy(chunk->offset, w.Reserve(chunk->length));
          frames.push_back({SentFrame::Kind::kCrypto, false, 0, chunk->offset, chunk->length, 0});
          eliciting = true;
        }
        if (space == PacketSpace::kApplication) {
          std::size_t before = frames.size();
          WriteControlFrames(w, frames);
          WriteStreamFrames(w, frames);
          for (std::size_t k = before; k < frames.size(); ++k) {
            if (frames[k].kind != SentFrame::Kind::kAck) eliciting = true;
          }
          if (keep_alive_pending_ && !eliciting && w.Remaining() > 0) {
            w.Byte(0x01);
            frames.push_back({SentFrame::Kind::kPing});
            eliciting = true;
          }
          keep_alive_pending_ = false;
        }
        if (probe && !eliciting && w.Remaining() > 0) {
          w.Byte(0x01);
          frames.push_back({SentFrame::Kind::kPing});
          eliciting = true;
        }
        if (probe) probes_pending_[i] = 0;
      }
    }
    if (w.Size() == 0) {
      recovery_.OnPacketSent(
          space, SentPacket{kInvalidPacketNumber, now, 0, false, false, false, std::move(frames)});
      continue;
    }
    // Header protection samples four bytes past the packet number.
    while (w.Size() < 4) w.Byte(0);
    built[count] = Built{space, h, payload_used, payload_used + w.Size(),
                         SentPacket{h.number, now, 0, eliciting, false, false, std::move(frames)}};
    payload_used += w.Size();
    datagram_size += crypto_.Overhead(space, h, w.Size()) + w.Size();
    if (space == PacketSpace::kInitial) has_initial = true;
    ++count;
  }
  if (count == 0) {
    if (close_) close_frame_pending_ = false;
    return 0;
  }
  // Datagrams with an Initial packet are padded to 1200 bytes inside their last packet.
  if (has_initial && datagram_size < kMinInitialDatagramSize) {
    Built& last = built[count - 1];
    std::size_t old_len = last.payload_end - last.payload_begin;
    std::size_t old_total = crypto_.Overhead(last.space, last.header, old_len) + old_len;
    std::size_t want = kMinInitialDatagramSize - (datagram_size - old_total);
    std::size_t len = old_len;
    while (crypto_.Overhead(last.space, last.header, len) + len < want) ++len;
    std::fill(payload_.begin() + static_cast<std::ptrdiff_t>(last.payload_end),
              payload_.begin() + static_cast<std::ptrdiff_t>(last.payload_begin + len),
              std::byte{0});
    last.payload_end = last.payload_begin + len;
  }
  std::size_t used = 0;
  for (std::size_t k = 0; k < count; ++k) {
    Built& b = built[k];
    std::size_t n = crypto_.Seal(b.space, b.header,
                                 std::span<const std::byte>(payload_).subspan(
                                     b.payload_begin, b.payload_end - b.payload_begin),
                                 out.subspan(used));
    used += n;
    UsePacketNumber(b.space);
    b.packet.size = static_cast<ByteCount>(n);
    if (b.packet.ack_eliciting) {
      last_ack_eliciting_sent_ = now;
      if (!sent_eliciting_since_receive_) {
        sent_eliciting_since_receive_ = true;
        last_received_ = std::max(last_received_, now);
      }
    }
    recovery_.OnPacketSent(b.space, std::move(b.packet));
    if (b.space == PacketSpace::kHandshake && !sent_handshake_packet_) {
      sent_handshake_packet_ = true;
      DiscardSpace(PacketSpace::kInitial, now);
    }
  }
  if (close_) close_frame_pending_ = false;
  return used;
}

}  // namespace quic
