/*
 * Holds the per-stream state of one connection and the connection-level flow control around it.
 * Application calls such as Open, the write and read pairs, Finish, the cancels and Release change
 * stream state and put streams on send_queue_. Peer frames pass through ForFrame, which finds,
 * creates or rejects the stream, before updating its receive or send side. WriteMaxData,
 * WriteBlocked and WriteStreamFrames drain that state into packets and record each frame as a
 * SentFrame, which OnAcked and OnLost take back later. MaybeForget drops a stream once it is
 * released and both directions are done.
 */
#include "connection/stream_map.h"

#include <algorithm>

#include "connection/violation.h"

namespace quic {
namespace {

using frame::FrameType;
using frame::TypeCode;

// The error, blamed on the frame of this type.
std::unexpected<TransportError> InFrame(TransportError e, FrameType frame_type) {
  // Replaces the frame type of an error from a lower layer with the frame being processed.
  e.frame_type = TypeCode(frame_type);
  return std::unexpected(std::move(e));
}

// As QUIC numbers streams, bit 0 is the initiator (0 client) and bit 1 the direction (0
// bidirectional): 0 is client bidirectional, 1 server bidirectional, 2 client unidirectional, 3
// server unidirectional.
bool ClientInitiated(std::uint64_t id) { return (id & 1) == 0; }
bool Bidirectional(std::uint64_t id) { return (id & 2) == 0; }

}  // namespace

StreamMap::StreamMap(const Options& options)
    : options_(options),
      conn_recv_flow_(options.initial_connection_receive_window,
                      options.max_connection_receive_window) {
  // Until the peer's parameters arrive, new streams take the limits of a default-constructed
  // TransportParameters.
  const TransportParameters none{};
  // A stream we open is remote to the peer, so its bidi_remote limit bounds what we send there; a
  // peer-opened stream takes bidi_local.
  peer_initial_send_outgoing_ = none.initial_max_stream_data_bidi_remote;
  peer_initial_send_incoming_ = none.initial_max_stream_data_bidi_local;
}

void StreamMap::ApplyPeerParameters(const TransportParameters& p) {
  peer_initial_send_outgoing_ = p.initial_max_stream_data_bidi_remote;
  peer_initial_send_incoming_ = p.initial_max_stream_data_bidi_local;
  conn_send_flow_.Raise(p.initial_max_data);
  // max keeps an earlier MAX_STREAMS limit from being lowered.
  peer_max_streams_bidi_ = std::max(peer_max_streams_bidi_, p.initial_max_streams_bidi);
  // Streams opened before the parameters get the peer's limits: client-initiated ones take
  // bidi_remote, the others bidi_local.
  for (auto& [id, st] : streams_) {
    st->send_flow.Raise(ClientInitiated(id) ? p.initial_max_stream_data_bidi_remote
                                            : p.initial_max_stream_data_bidi_local);
  }
}

StreamState* StreamMap::Find(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const StreamState* StreamMap::Find(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void StreamMap::Queue(StreamState& s) {
  // Already queued streams keep their place, and no ID appears twice.
  if (s.queued) return;
  s.queued = true;
  // A stream at its start (a relay's connect request, say) goes ahead of the streams in bulk and
  // of the streams at their start that have sent more than it: behind the last queued one that
  // sent no more, so those go in the order they came. Were each newcomer put in front, the streams
  // of an upload that are still in their first turn would keep going ahead of a waiting connect
  // request, each for its turn, as often as their applications refill them.
  if (s.send.SentOffset() >= kTurnBytes) {
    send_queue_.push_back(s.id);
    return;
  }
  // at ends just after the last queued stream that has sent no more than s; an ID not found counts
  // as bulk. With A (0 sent), B (bulk), C (500) and s at 100, s goes right after A.
  auto at = send_queue_.begin();
  for (auto it = send_queue_.begin(); it != send_queue_.end(); ++it) {
    const StreamState* queued = Find(*it);
    const std::uint64_t sent = queued != nullptr ? queued->send.SentOffset() : kTurnBytes;
    if (sent <= s.send.SentOffset()) at = std::next(it);
  }
  send_queue_.insert(at, s.id);
}

void StreamMap::MaybeForget(StreamState& s) {
  // The application may still use an unreleased ID.
  if (!s.released) return;
  // A reset send side is done once the RESET_STREAM is acknowledged, otherwise once all data is.
  bool send_done = s.reset_code ? s.reset_acked : s.send.AllAcked();
  // The receive side is done when finished, reset by the peer, or canceled by us.
  bool recv_done = s.recv.Finished() || s.peer_reset_code || s.cancel_read_code;
  if (!send_done || !recv_done) return;
  if (s.queued) std::erase(send_queue_, s.id);
  streams_.erase(s.id);
}

bool StreamMap::Consumed(std::uint64_t bytes, Time now, Duration rtt) {
  // conn_consumed_ is a running total; OnConsumed's true means a MAX_DATA is due. Passing 0 just
  // re-checks.
  conn_consumed_ += bytes;
  if (!conn_recv_flow_.OnConsumed(conn_consumed_, now, rtt)) return false;
  max_data_pending_ = true;
  return true;
}

// ---------------------------------------------------------------- the application side

std::optional<std::uint64_t> StreamMap::Open() {
  // Our bidirectional IDs go 0, 4, 8, so id >> 2 is the index: with a limit of 2, IDs 0 and 4 open
  // and 8 is refused.
  std::uint64_t index = next_bidi_id_ >> 2;
  if (index >= peer_max_streams_bidi_) {
    // STREAMS_BLOCKED is reported once per limit value; more refusals at the same limit add
    // nothing.
    if (streams_blocked_reported_at_ != peer_max_streams_bidi_) {
      streams_blocked_reported_at_ = peer_max_streams_bidi_;
      streams_blocked_pending_ = true;
    }
    return std::nullopt;
  }
  std::uint64_t id = next_bidi_id_;
  next_bidi_id_ += 4;
  auto st = std::make_unique<StreamState>(
      id, options_.stream_send_buffer, options_.initial_stream_receive_window,
      options_.max_stream_receive_window, peer_initial_send_outgoing_);
  // Keeps the connection window at least 1.5 stream windows: 64 KiB per stream gives at least 96
  // KiB.
  conn_recv_flow_.EnsureWindowAtLeast(options_.initial_stream_receive_window * 3 / 2);
  streams_.emplace(id, std::move(st));
  return id;
}

std::size_t StreamMap::Write(std::uint64_t id, std::span<const std::byte> data) {
  // BeginWrite lends buffer room, CopyFrom fills it and EndWrite commits the bytes copied.
  return EndWrite(id, BeginWrite(id, data.size()).CopyFrom(data));
}

ByteRing::Lease StreamMap::BeginWrite(std::uint64_t id, std::size_t max) {
  StreamState* s = Find(id);
  // Unknown or reset streams get an empty lease.
  if (!s || s->reset_code) return {};
  return s->send.Lend(max);
}

std::size_t StreamMap::EndWrite(std::uint64_t id, std::size_t n) {
  StreamState* s = Find(id);
  if (!s || s->reset_code || n == 0) return 0;
  // Commit may take fewer than n; only committed bytes count and queue the stream.
  n = s->send.Commit(n);
  if (n > 0) Queue(*s);
  return n;
}

void StreamMap::Finish(std::uint64_t id) {
  StreamState* s = Find(id);
  // A second Finish, or one after a reset, does nothing.
  if (!s || s->reset_code || s->send.FinQueued()) return;
  s->send.Finish();
  Queue(*s);
}

void StreamMap::CancelWrite(std::uint64_t id, std::uint64_t code) {
  StreamState* s = Find(id);
  // Once FIN is queued, the write can no longer be canceled here.
  if (!s || s->reset_code || s->send.FinQueued()) return;
  s->reset_code = code;
  s->reset_pending = true;
  s->send.Discard();
  // Queued so the RESET_STREAM goes out.
  Queue(*s);
}

void StreamMap::CancelRead(std::uint64_t id, std::uint64_t code) {
  StreamState* s = Find(id);
  // Nothing to stop once the peer reset or all data arrived.
  if (!s || s->cancel_read_code || s->peer_reset_code || s->recv.AllReceived()) return;
  s->cancel_read_code = code;
  s->stop_sending_pending = true;
  // Data already held and still to come is credited back to the connection.
  conn_consumed_ += s->recv.HighestOffset() - s->recv.ReadOffset();
  s->recv.Discard();
  // Queued so the STOP_SENDING goes out.
  Queue(*s);
}

StreamMap::ReadResult StreamMap::Read(std::uint64_t id, std::span<std::byte> out, Time now,
                                      Duration rtt) {
  ReadLease lease = BeginRead(id, out.size());
  // Nothing to copy and no FIN: EndRead is skipped and the peer's reset code, if any, is returned.
  if (lease.bytes.size() == 0 && !lease.fin) return ReadResult{.reset_code = lease.reset_code};
  return EndRead(id, lease.bytes.CopyTo(out), now, rtt);
}

StreamMap::ReadLease StreamMap::BeginRead(std::uint64_t id, std::size_t max) const {
  ReadLease lease;
  const StreamState* s = Find(id);
  if (!s) return lease;
  lease.reset_code = s->peer_reset_code;
  // A read we canceled returns an empty lease without a reset code.
  if (lease.reset_code || s->cancel_read_code) return lease;
  lease.bytes = s->recv.Lend(max);
  // FIN is reported only with no bytes, so the caller gets the data first and FIN on a later empty
  // read.
  lease.fin = lease.bytes.size() == 0 && s->recv.Finished();
  return lease;
}

StreamMap::ReadResult StreamMap::EndRead(std::uint64_t id, std::size_t n, Time now, Duration rtt) {
  ReadResult r;
  r.count = n;
  StreamState* s = Find(id);
  // A reset or cancel in between has credited the lent bytes to the connection already.
  if (!s || !s->recv.Consume(n)) return r;
  r.fin = s->recv.Finished();
  if (r.count > 0) {
    conn_consumed_ += r.count;
    // No window updates once the final size is known; the peer can send nothing beyond it.
    if (!s->recv.FinalSize()) {
      if (s->recv_flow.OnConsumed(s->recv.ReadOffset(), now, rtt)) {
        s->max_stream_data_pending = true;
        // A grown stream window pulls the connection window up to 1.5 times it, as in Open.
        conn_recv_flow_.EnsureWindowAtLeast(s->recv_flow.Window() * 3 / 2);
        Queue(*s);
        r.credit_due = true;
      }
    }
    // Re-checks the connection window with the bytes just added.
    if (Consumed(0, now, rtt)) r.credit_due = true;
  }
  // The end of the stream may let a released stream go; the send side must be done too.
  if (r.fin) MaybeForget(*s);
  return r;
}

bool StreamMap::ReadCanceled(std::uint64_t id) const {
  const StreamState* s = Find(id);
  // An unknown stream counts as canceled.
  return !s || s->cancel_read_code.has_value();
}

std::optional<std::uint64_t> StreamMap::StopSendingCode(std::uint64_t id) const {
  const StreamState* s = Find(id);
  return s ? s->stop_sending_code : std::nullopt;
}

void StreamMap::Release(std::uint64_t id) {
  if (StreamState* s = Find(id)) {
    s->released = true;
    MaybeForget(*s);
  }
}

std::vector<std::uint64_t> StreamMap::TakeWriteClosedEvents() {
  std::vector<std::uint64_t> out;
  // The swap hands the events over and leaves the list empty.
  out.swap(write_closed_events_);
  return out;
}

// ---------------------------------------------------------------- frames from the peer

std::expected<StreamState*, TransportError> StreamMap::ForFrame(std::uint64_t id,
                                                                bool sending_frame) {
  // Any other ID is rejected, yields nullptr for a forgotten stream, or creates a peer-opened
  // stream.
  if (StreamState* s = Find(id)) return s;
  if (!Bidirectional(id)) {
    if (ClientInitiated(id)) {
      // We open no unidirectional streams.
      return Violation(TransportErrorCode::kStreamStateError, "frame for an unopened stream");
    }
    // sending_frame marks STOP_SENDING and MAX_STREAM_DATA, which concern our send side; a server
    // unidirectional stream has none.
    if (sending_frame) {
      return Violation(TransportErrorCode::kStreamStateError,
                       "flow frame for a receive-only stream");
    }
    // The peer is allowed no unidirectional streams, so any of its IDs exceeds the limit.
    return Violation(TransportErrorCode::kStreamLimitError,
                     "unidirectional stream beyond the limit of 0");
  }
  if (ClientInitiated(id)) {
    // Ours but never opened; an ID below next_bidi_id_ that is not found was forgotten, so its
    // frames are dropped.
    if (id >= next_bidi_id_) {
      return Violation(TransportErrorCode::kStreamStateError, "frame for an unopened stream");
    }
    return nullptr;  // closed and forgotten
  }
  // Peer bidirectional IDs go 1, 5, 9, so ID 9 is index 2, over a limit of 2.
  std::uint64_t index = id >> 2;
  if (index >= options_.max_incoming_streams) {
    return Violation(TransportErrorCode::kStreamLimitError, "stream beyond the stream limit");
  }
  // Opening index 2 marks indexes 0 and 1 opened too (incoming_bidi_opened_ becomes 3), though
  // only this ID's stream is created; later frames for the others get nullptr.
  if (index < incoming_bidi_opened_) return nullptr;
  incoming_bidi_opened_ = index + 1;
  auto st = std::make_unique<StreamState>(
      id, options_.stream_send_buffer, options_.initial_stream_receive_window,
      options_.max_stream_receive_window, peer_initial_send_incoming_);
  // Incoming streams are never read: their data is dropped as it comes and its credit
  // returned, so they cannot hold the connection window.
  st->incoming = true;
  st->recv.Discard();
  StreamState* raw = st.get();
  streams_.emplace(id, std::move(st));
  return raw;
}

std::expected<void, TransportError> StreamMap::OnStream(const frame::StreamFrame& f, Time now,
                                                        Duration rtt) {
  auto s = ForFrame(f.stream_id, false);
  if (!s) return InFrame(s.error(), FrameType::kStream);
  // nullptr: a forgotten stream, so the frame is dropped.
  if (!*s) return {};
  StreamState& st = **s;
  const std::uint64_t end = f.offset + f.data.size();
  // Only bytes past the highest offset seen count: highest 1000 and a frame for 800 to 1200 grow
  // by 200, and resent data grows by 0.
  const std::uint64_t grow = end - std::min(end, st.recv.HighestOffset());
  // Checked before Insert so a rejected frame leaves conn_received_ unchanged.
  if (conn_received_ + grow > conn_recv_flow_.Limit()) {
    return Violation(TransportErrorCode::kFlowControlError, FrameType::kStream,
                     "data beyond the connection window");
  }
  // Insert enforces the stream window, reporting kFlowControlError.
  if (auto r = st.recv.Insert(f.offset, f.data, f.fin, st.recv_flow.Limit(),
                              TransportErrorCode::kFlowControlError);
      !r) {
    return InFrame(r.error(), FrameType::kStream);
  }
  conn_received_ += grow;
  // Data nobody will read is credited back at once; read streams get credit in EndRead as the
  // application consumes.
  if (st.incoming || st.cancel_read_code || st.peer_reset_code) Consumed(grow, now, rtt);
  return {};
}

std::expected<void, TransportError> StreamMap::OnResetStream(const frame::ResetStream& rs, Time now,
                                                             Duration rtt) {
  auto s = ForFrame(rs.stream_id, false);
  if (!s) return std::unexpected(s.error());
  if (!*s) return {};
  StreamState& st = **s;
  if (rs.final_size > st.recv_flow.Limit()) {
    return Violation(TransportErrorCode::kFlowControlError, FrameType::kResetStream,
                     "final size beyond the stream window");
  }
  // As in OnStream, only bytes beyond the highest seen count against the connection.
  std::uint64_t grow = rs.final_size - std::min(rs.final_size, st.recv.HighestOffset());
  if (conn_received_ + grow > conn_recv_flow_.Limit()) {
    return Violation(TransportErrorCode::kFlowControlError, FrameType::kResetStream,
                     "final size beyond the connection window");
  }
  if (auto r = st.recv.SetFinalSize(rs.final_size); !r) {
    return InFrame(r.error(), FrameType::kResetStream);
  }
  conn_received_ += grow;
  // A repeated RESET_STREAM only re-checks sizes; unread bytes are credited once, so final size
  // 5000 and read offset 3000 credit 2000.
  if (!st.peer_reset_code) {
    st.peer_reset_code = rs.error_code;
    const std::uint64_t unread = rs.final_size - std::min(rs.final_size, st.recv.ReadOffset());
    st.recv.Discard();
    Consumed(unread, now, rtt);
  }
  // The reset may be the last thing the stream waited for.
  MaybeForget(st);
  return {};
}

std::expected<void, TransportError> StreamMap::OnStopSending(const frame::StopSending& ss) {
  auto s = ForFrame(ss.stream_id, true);
  if (!s) return std::unexpected(s.error());
  if (!*s) return {};
  StreamState& st = **s;
  // Only the first STOP_SENDING counts.
  if (st.stop_sending_code) return {};
  st.stop_sending_code = ss.error_code;
  // The application hears of it through TakeWriteClosedEvents even when nothing needs resetting.
  write_closed_events_.push_back(st.id);
  // Answered with a RESET_STREAM carrying the peer's code, unless already reset or all data
  // acknowledged.
  if (!st.reset_code && !st.send.AllAcked()) {
    st.reset_code = ss.error_code;
    st.reset_pending = true;
    st.send.Discard();
    Queue(st);
  }
  return {};
}

void StreamMap::OnMaxData(const frame::MaxData& m) {
  // Nothing changes unless Raise reports the limit rose.
  if (!conn_send_flow_.Raise(m.maximum)) return;
  for (auto& [id, st] : streams_) {
    // Streams held back by the connection limit but allowed by their own are queued again.
    if (st->send.HasPending(st->send_flow.Limit())) Queue(*st);
  }
}

std::expected<void, TransportError> StreamMap::OnMaxStreamData(const frame::MaxStreamData& m) {
  auto s = ForFrame(m.stream_id, true);
  if (!s) return std::unexpected(s.error());
  // Forgotten streams (nullptr) are skipped.
  if (*s && (*s)->send_flow.Raise(m.maximum)) Queue(**s);
  return {};
}

void StreamMap::OnMaxStreams(const frame::MaxStreams& m) {
  // Unidirectional limits are ignored since we open none; the limit only goes up.
  if (m.bidi) peer_max_streams_bidi_ = std::max(peer_max_streams_bidi_, m.maximum);
}

// ---------------------------------------------------------------- outcomes

void StreamMap::OnAcked(const SentFrame& f) {
  switch (f.kind) {
    case SentFrame::Kind::kStream:
      if (StreamState* s = Find(f.stream_id)) {
        s->send.OnAcked({f.offset, static_cast<std::size_t>(f.length), f.fin});
        // An acknowledgement may complete the send side.
        MaybeForget(*s);
      }
      break;
    case SentFrame::Kind::kResetStream:
      if (StreamState* s = Find(f.stream_id)) {
        s->reset_acked = true;
        MaybeForget(*s);
      }
      break;
    default:
      break;
  }
}

void StreamMap::OnLost(const SentFrame& f) {
  // Stream-scoped kinds need their stream; a loss for a forgotten one is dropped.
  StreamState* s = nullptr;
  if (f.kind == SentFrame::Kind::kStream || f.kind == SentFrame::Kind::kResetStream ||
      f.kind == SentFrame::Kind::kStopSending || f.kind == SentFrame::Kind::kMaxStreamData) {
    s = Find(f.stream_id);
    if (!s) return;
  }
  switch (f.kind) {
    case SentFrame::Kind::kStream:
      s->send.OnLost({f.offset, static_cast<std::size_t>(f.length), f.fin});
      Queue(*s);
      break;
    case SentFrame::Kind::kResetStream:
      s->reset_pending = true;
      Queue(*s);
      break;
    case SentFrame::Kind::kStopSending:
      // Resent only while the peer may still send.
      if (!s->recv.Finished() && !s->peer_reset_code) {
        s->stop_sending_pending = true;
        Queue(*s);
      }
      break;
    case SentFrame::Kind::kMaxStreamData:
      // Not resent once the final size is known.
      if (!s->recv.FinalSize()) {
        s->max_stream_data_pending = true;
        Queue(*s);
      }
      break;
    case SentFrame::Kind::kMaxData:
      // The next WriteMaxData sends the current limit, not the lost value.
      max_data_pending_ = true;
      break;
    case SentFrame::Kind::kStreamsBlocked:
      // Resent only if it still describes the present: a lost report for 8 after MAX_STREAMS
      // raised the limit to 12 is dropped.
      if (streams_blocked_reported_at_ == f.value && peer_max_streams_bidi_ == f.value) {
        streams_blocked_pending_ = true;
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- sending

namespace {

bool Fits(const wire::Writer& w, const frame::Frame& f) {
  // The size is checked first so a frame is never written partly.
  return frame::EncodedSize(f) <= w.Remaining();
}

}  // namespace

void StreamMap::WriteMaxData(wire::Writer& w, std::vector<SentFrame>& sent) {
  if (!max_data_pending_) return;
  frame::MaxData f{conn_recv_flow_.Limit()};
  if (!Fits(w, f)) return;
  frame::Write(w, f);
  sent.push_back(SentFrame::MaxData(f.maximum));
  max_data_pending_ = false;
}

void StreamMap::WriteBlocked(wire::Writer& w, std::vector<SentFrame>& sent) {
  if (streams_blocked_pending_) {
    frame::StreamsBlocked f{true, peer_max_streams_bidi_};
    if (Fits(w, f)) {
      frame::Write(w, f);
      sent.push_back(SentFrame::StreamsBlocked(f.limit));
      streams_blocked_pending_ = false;
    }
  }
  if (data_blocked_pending_) {
    frame::DataBlocked f{conn_send_flow_.Limit()};
    if (Fits(w, f)) {
      frame::Write(w, f);
      sent.push_back(SentFrame::DataBlocked(f.limit));
      data_blocked_pending_ = false;
    }
  }
}

void StreamMap::WriteStreamFrames(wire::Writer& w, std::vector<SentFrame>& sent) {
  // Each entry present at the start is visited at most once per call; re-queued streams wait for
  // the next packet.
  std::size_t rounds = send_queue_.size();
  while (rounds-- > 0 && !send_queue_.empty() && w.Remaining() > 0) {
    std::uint64_t id = send_queue_.front();
    send_queue_.pop_front();
    StreamState* s = Find(id);
    if (!s) continue;
    // Cleared now and set again below if anything is left.
    s->queued = false;
    bool full = false;
    // Control frames come first, then data; once one does not fit, full skips the rest.
    if (s->reset_pending) {
      // The final size is the highest offset sent.
      frame::ResetStream f{id, *s->reset_code, s->send.SentOffset()};
      if (Fits(w, f)) {
        frame::Write(w, f);
        sent.push_back(SentFrame::ResetStream(id, f.error_code, f.final_size));
        s->reset_pending = false;
      } else {
        full = true;
      }
    }
    if (s->stop_sending_pending && !full) {
      frame::StopSending f{id, *s->cancel_read_code};
      if (Fits(w, f)) {
        frame::Write(w, f);
        sent.push_back(SentFrame::StopSending(id, f.error_code));
        s->stop_sending_pending = false;
      } else {
        full = true;
      }
    }
    if (s->max_stream_data_pending && !full) {
      frame::MaxStreamData f{id, s->recv_flow.Limit()};
      if (Fits(w, f)) {
        frame::Write(w, f);
        sent.push_back(SentFrame::MaxStreamData(id, f.maximum));
        s->max_stream_data_pending = false;
      } else {
        full = true;
      }
    }
    while (!full && !s->reset_code) {
      // limit caps the offset at both the stream limit and the connection room: limit 10000, sent
      // 4000 and room 2000 give 6000.
      const std::uint64_t conn_room = conn_send_flow_.Limit() - conn_sent_;
      const std::uint64_t limit = std::min(s->send_flow.Limit(), s->send.SentOffset() + conn_room);
      if (!s->send.HasPending(limit)) break;
      // Sized with an offset field always present and a 1200-byte length.
      const std::size_t header = frame::StreamHeaderSize(id, s->send.SentOffset() + 1, 1200, true);
      // At least one data byte must fit after the header.
      if (w.Remaining() <= header) {
        full = true;
        break;
      }
      const std::uint64_t before = s->send.SentOffset();
      auto chunk = s->send.Next(w.Remaining() - header, limit);
      if (!chunk) break;
      // Only bytes that move SentOffset forward are charged to the connection, so resent ranges
      // cost nothing.
      conn_sent_ += s->send.SentOffset() - before;
      // Write the frame header, then copy the data straight from the send buffer.
      w.Byte(frame::StreamFrameType(chunk->offset != 0, true, chunk->fin));
      w.Varint(id);
      // Offset 0 omits the field, matching the type bit above.
      if (chunk->offset) w.Varint(chunk->offset);
      w.Varint(chunk->length);
      std::span<std::byte> dst = w.Reserve(chunk->length);
      s->send.Copy(chunk->offset, dst);
      sent.push_back(SentFrame::Stream(id, chunk->offset, chunk->length, chunk->fin));
      // Bytes sent in this turn, compared with kTurnBytes below.
      s->turn_bytes += chunk->length;
    }
    // Written only if it fits.
    if (s->send.BlockedByFlowControl(s->send_flow.Limit()) &&
        s->send_flow.ShouldSendBlocked(s->send.SentOffset())) {
      frame::StreamDataBlocked f{id, s->send_flow.Limit()};
      if (Fits(w, f)) {
        frame::Write(w, f);
        sent.push_back(SentFrame::StreamDataBlocked(id, f.limit));
      }
    }
    // Only flagged here; WriteBlocked writes the DATA_BLOCKED.
    if (conn_sent_ >= conn_send_flow_.Limit() && s->send.HasPending(s->send_flow.Limit()) &&
        conn_send_flow_.ShouldSendBlocked(conn_sent_)) {
      data_blocked_pending_ = true;
    }
    const std::uint64_t conn_room = conn_send_flow_.Limit() - conn_sent_;
    const std::uint64_t limit = std::min(s->send_flow.Limit(), s->send.SentOffset() + conn_room);
    // more: anything this stream could still send now.
    bool more = s->reset_pending || s->stop_sending_pending || s->max_stream_data_pending ||
                (!s->reset_code && s->send.HasPending(limit));
    // A stream keeps the front for the next packets until its turn's bytes are sent; then the
    // others take theirs, so a stream with megabytes queued does not hold back the next
    // stream's first bytes (a relay's connect request) until all of them are gone.
    const bool turn_over = !full || s->turn_bytes + kPacketStreamBytes > kTurnBytes;
    // The count restarts when the turn ends or nothing is left.
    if (turn_over || !more) s->turn_bytes = 0;
    if (more) {
      s->queued = true;
      if (!turn_over) {
        // Keeps the front for the next packet and ends this one, which is full.
        send_queue_.push_front(id);
        break;
      }
      send_queue_.push_back(id);
      // A full packet ends the call; otherwise the next stream is tried.
      if (full) break;
    }
  }
}

}  // namespace quic
