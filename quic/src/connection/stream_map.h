#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "packet/transport_parameters.h"
#include "quic/options.h"
#include "recovery/sent_packet.h"
#include "stream/flow_control.h"
#include "stream/recv_buffer.h"
#include "stream/send_buffer.h"
#include "transport_error.h"

namespace quic {

// One stream's two directions as the connection tracks them.
struct StreamState {
  StreamState(std::uint64_t id, std::size_t send_capacity, std::uint64_t recv_window,
              std::uint64_t max_recv_window, std::uint64_t send_limit)
      : id(id),
        send(send_capacity),
        send_flow(send_limit),
        recv_flow(recv_window, max_recv_window) {}
  std::uint64_t id;
  SendBuffer send;
  SendFlowControl send_flow;
  RecvBuffer recv;
  RecvFlowControl recv_flow;
  std::optional<std::uint64_t> reset_code;  // we reset the sending side
  bool reset_pending = false;               // RESET_STREAM to (re)send
  bool reset_acked = false;
  std::optional<std::uint64_t> stop_sending_code;  // the peer asked us to stop
  std::optional<std::uint64_t> peer_reset_code;    // the peer reset its sending side
  std::optional<std::uint64_t> cancel_read_code;   // we sent STOP_SENDING
  bool stop_sending_pending = false;
  bool max_stream_data_pending = false;
  bool released = false;
  bool incoming = false;
  bool queued = false;           // in the send queue
  std::uint64_t turn_bytes = 0;  // stream data sent in its current turn at the queue's front
};

// A connection's streams with their flow control: the open streams by ID, the queue of those
// with frames to send, the stream limits both ways, and the connection's credit both ways
// (what the peer lets us send, what we let the peer send and when to raise it).
class StreamMap {
 public:
  // Stream data one stream sends in a turn before the next queued stream has its turn, so that a
  // stream whose writer keeps it full cannot hold back the others for good, while each stream's
  // bytes still come in long runs that the peer reads in a few large reads. A stream that has
  // sent less than this in all goes ahead of the streams in bulk (a new stream's first bytes),
  // and of those at their start that have sent more than it.
  static constexpr std::uint64_t kTurnBytes = 1024 * 1024;
  // Stream data a packet carries at most.
  static constexpr std::uint64_t kPacketStreamBytes = 1500;

  explicit StreamMap(const Options& options);

  // The peer's transport parameters: its credit for the connection and for each stream, and
  // its stream limit.
  void ApplyPeerParameters(const TransportParameters& p);

  // --- the application side
  // Opens a bidirectional stream, or none while the peer's limit is reached (a STREAMS_BLOCKED
  // is then due once per limit).
  std::optional<std::uint64_t> Open();
  std::size_t Write(std::uint64_t id, std::span<const std::byte> data);
  // Write in two steps, so the bytes are copied without the connection's lock: BeginWrite lends
  // room for up to max bytes, EndWrite queues the n copied into it and returns how many it took
  // (none once the sending side was reset or finished in between). One write of a stream at a
  // time.
  ByteRing::Lease BeginWrite(std::uint64_t id, std::size_t max);
  std::size_t EndWrite(std::uint64_t id, std::size_t n);
  std::size_t SendSpace(std::uint64_t id) const { return Writing(id).space; }
  void Finish(std::uint64_t id);
  void CancelWrite(std::uint64_t id, std::uint64_t code);
  void CancelRead(std::uint64_t id, std::uint64_t code);
  struct ReadResult {
    std::size_t count = 0;
    bool fin = false;                         // the end of data was reached
    std::optional<std::uint64_t> reset_code;  // the peer reset the stream
    bool credit_due = false;                  // the read made a window update due: send it
  };
  ReadResult Read(std::uint64_t id, std::span<std::byte> out, Time now, Duration rtt);
  // Read in two steps, so the bytes are copied without the connection's lock: BeginRead lends
  // up to max readable bytes (none at the end of data, after a reset or a cancel, which it
  // reports like Read), EndRead takes the n of them the reader copied and does what Read does
  // after its copy (the end of data, credit). One read of a stream at a time.
  struct ReadLease {
    ByteRing::Lease bytes;
    bool fin = false;
    std::optional<std::uint64_t> reset_code;
  };
  ReadLease BeginRead(std::uint64_t id, std::size_t max) const;
  ReadResult EndRead(std::uint64_t id, std::size_t n, Time now, Duration rtt);
  bool ReadCanceled(std::uint64_t id) const;
  // What a blocked reader waits for, in one look.
  struct ReadView {
    // A read would not wait: bytes, the end of data, a reset or a cancel are there, or the
    // stream is gone.
    bool readable = true;
    // Nothing more will arrive for a read: every byte up to the final size is in, the peer reset
    // the stream, we cancelled the read, or the stream is gone.
    bool complete = true;
    std::size_t bytes = 0;  // what a read would get now
  };
  ReadView Reading(std::uint64_t id) const {
    const StreamState* s = Find(id);
    if (!s) return {};
    const bool ended = s->peer_reset_code || s->cancel_read_code;
    const std::size_t bytes = s->recv.Readable();
    return {bytes > 0 || s->recv.Finished() || ended, s->recv.AllReceived() || ended, bytes};
  }
  // What a blocked writer waits for, in one look.
  struct WriteView {
    // FIN queued, reset by us, the peer sent STOP_SENDING, or the stream is gone.
    bool closed = true;
    std::size_t space = 0;  // the room a write would get
  };
  WriteView Writing(std::uint64_t id) const {
    const StreamState* s = Find(id);
    if (!s) return {};
    return {s->send.FinQueued() || s->reset_code || s->stop_sending_code,
            s->reset_code ? 0 : s->send.FreeSpace()};
  }
  bool QueuedForSending(std::uint64_t id) const {
    const StreamState* s = Find(id);
    return s && s->queued;
  }
  bool WriteClosed(std::uint64_t id) const { return Writing(id).closed; }
  std::optional<std::uint64_t> StopSendingCode(std::uint64_t id) const;
  void Release(std::uint64_t id);
  std::size_t Count() const { return streams_.size(); }
  std::uint64_t PeerBidiLimit() const { return peer_max_streams_bidi_; }
  std::vector<std::uint64_t> TakeWriteClosedEvents();

  // --- frames from the peer
  std::expected<void, TransportError> OnStream(const frame::StreamFrame& f, Time now, Duration rtt);
  std::expected<void, TransportError> OnResetStream(const frame::ResetStream& f, Time now,
                                                    Duration rtt);
  std::expected<void, TransportError> OnStopSending(const frame::StopSending& f);
  void OnMaxData(const frame::MaxData& f);
  std::expected<void, TransportError> OnMaxStreamData(const frame::MaxStreamData& f);
  void OnMaxStreams(const frame::MaxStreams& f);

  // --- what became of the frames we sent
  void OnAcked(const SentFrame& f);
  void OnLost(const SentFrame& f);

  // --- sending
  // Frames wait: credit, blocked notices, or queued streams.
  bool HasFramesToSend() const {
    return max_data_pending_ || streams_blocked_pending_ || data_blocked_pending_ ||
           !send_queue_.empty();
  }
  // Streams wait in the send queue.
  bool HasQueuedStreams() const { return !send_queue_.empty(); }
  void WriteMaxData(wire::Writer& w, std::vector<SentFrame>& sent);
  // STREAMS_BLOCKED and DATA_BLOCKED when due.
  void WriteBlocked(wire::Writer& w, std::vector<SentFrame>& sent);
  // The queued streams' frames, as far as the packet has room: the stream in front for
  // kTurnBytes, then the next.
  void WriteStreamFrames(wire::Writer& w, std::vector<SentFrame>& sent);

 private:
  std::expected<StreamState*, TransportError> ForFrame(std::uint64_t id, bool sending_frame);
  StreamState* Find(std::uint64_t id);
  const StreamState* Find(std::uint64_t id) const;
  void Queue(StreamState& s);
  void MaybeForget(StreamState& s);
  // Bytes of the connection's credit consumed; returns whether a MAX_DATA became due.
  bool Consumed(std::uint64_t bytes, Time now, Duration rtt);

  Options options_;
  std::map<std::uint64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<std::uint64_t> send_queue_;
  std::uint64_t next_bidi_id_ = 0;
  std::uint64_t peer_max_streams_bidi_ = 0;
  std::uint64_t incoming_bidi_opened_ = 0;  // count of server-initiated bidi streams seen
  // The peer's initial credit for streams we open and for those it opens.
  std::uint64_t peer_initial_send_outgoing_ = 0;
  std::uint64_t peer_initial_send_incoming_ = 0;
  bool streams_blocked_pending_ = false;
  std::optional<std::uint64_t> streams_blocked_reported_at_;
  std::vector<std::uint64_t> write_closed_events_;

  // Connection flow control.
  SendFlowControl conn_send_flow_;
  std::uint64_t conn_sent_ = 0;
  bool data_blocked_pending_ = false;
  RecvFlowControl conn_recv_flow_;
  std::uint64_t conn_received_ = 0;  // sum of the streams' highest offsets
  std::uint64_t conn_consumed_ = 0;
  bool max_data_pending_ = false;
};

}  // namespace quic
