#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection/crypto_layer.h"
#include "frame/frame.h"
#include "quic/options.h"
#include "recovery/loss_detection.h"
#include "stream/flow_control.h"
#include "stream/interval_set.h"
#include "stream/recv_buffer.h"
#include "stream/send_buffer.h"

namespace quic {

// Why a connection ended, as the core knows it.
struct CloseReason {
  enum class Source {
    kLocalApplication,  // CloseWithError
    kLocalTransport,    // we found a protocol error
    kRemoteApplication,
    kRemoteTransport,
    kIdleTimeout,
    kHandshakeTimeout,
    kStatelessReset,
    kVersionNegotiation,
  };
  Source source = Source::kLocalApplication;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;
};

// 1-RTT packet numbers left unused now and then (RFC 9000 section 21.4), at random gaps of 1 to
// 2 * mean_gap - 1 packets; 0: never. The seed must be secret, or the peer could tell which
// numbers to leave out of optimistic acknowledgments.
struct PacketNumberSkipping {
  std::uint64_t seed = 0;
  std::uint64_t mean_gap = 0;
};

// The client side of one QUIC connection as a state machine: datagrams and the time go in,
// datagrams and the next deadline come out. It does no I/O, reads no clock and takes no locks;
// the caller serialises every call.
class ConnectionCore final : private RecoveryHandler {
 public:
  // Limits on what the peer may make us hold.
  static constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
  static constexpr std::uint64_t kActiveConnectionIdLimit = 4;
  static constexpr std::size_t kMaxPendingPathResponses = 4;
  static constexpr std::size_t kMaxPendingRetirements = 16;
  static constexpr std::size_t kMaxDatagramSize = 1452;
  static constexpr std::size_t kMinInitialDatagramSize = 1200;
  // Lost probes of a larger datagram size before the path keeps the smallest.
  static constexpr int kMaxPmtuProbes = 3;
  static constexpr Duration kMaxAckDelay = std::chrono::milliseconds(25);
  // Acknowledgments in a long flow: from this 1-RTT packet number on, every kBulkAckEvery-th
  // ack-eliciting packet, or after a quarter of the minimum RTT (not below kMinBulkAckDelay).
  static constexpr PacketNumber kBulkAckAfter = 100;
  static constexpr int kBulkAckEvery = 10;
  static constexpr Duration kMinBulkAckDelay = std::chrono::milliseconds(1);
  static constexpr std::uint64_t kAckDelayExponent = 3;

  // The transport parameters a connection with these options announces (no unidirectional
  // streams, room for a few connection IDs, our ACK timing); the crypto layer adds the initial
  // source connection ID and encodes them into the ClientHello.
  static TransportParameters LocalParameters(const Options& options);

  ConnectionCore(const Options& options, CryptoLayer& crypto, std::span<const std::byte> dcid,
                 std::span<const std::byte> scid, Time now, PacketNumberSkipping skipping = {});
  ~ConnectionCore() override;

  // --- the network side
  void OnDatagram(std::span<std::byte> datagram, Time now);
  // Builds the next datagram to send now into out; 0 when there is nothing to send.
  std::size_t NextDatagram(std::span<std::byte> out, Time now);
  // The earliest time OnTimer must run; kNever when none.
  Time NextDeadline() const;
  void OnTimer(Time now);

  // --- state
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  // The size of the datagrams we build: 1200 bytes until a probe shows the path takes more.
  std::size_t MaxDatagramSize() const { return max_datagram_size_; }
  // Closing or draining: no new streams or data.
  bool Closing() const { return close_.has_value(); }
  // Fully ended: nothing more to send or wait for.
  bool Ended() const { return ended_; }
  const std::optional<CloseReason>& Close() const { return close_; }
  LossDetection& Recovery() { return recovery_; }
  const RttStats& Rtt() const { return recovery_.Rtt(); }
  // The statistics after each RTT update since the last call, oldest first (at most 64 kept).
  struct RttSample {
    Duration smoothed, min, latest;
  };
  // Swaps with out (cleared first), so both buffers keep their storage.
  void TakeRttUpdates(std::vector<RttSample>& out) {
    out.clear();
    out.swap(rtt_updates_);
  }

  // Starts closing with an application error.
  void CloseWithError(std::uint64_t code, std::string reason, Time now);

  // --- streams
  // Opens a bidirectional stream, or none while the peer's limit is reached (then a
  // STREAMS_BLOCKED goes out).
  std::optional<std::uint64_t> OpenStream();
  // Copies what fits into the stream's send buffer.
  std::size_t StreamWrite(std::uint64_t id, std::span<const std::byte> data);
  std::size_t StreamSendSpace(std::uint64_t id) const;
  // Queues the FIN after the buffered data; idempotent.
  void StreamFinish(std::uint64_t id);
  // RESET_STREAM, unless a FIN is queued already.
  void StreamCancelWrite(std::uint64_t id, std::uint64_t code);
  // STOP_SENDING, and buffered data is dropped.
  void StreamCancelRead(std::uint64_t id, std::uint64_t code);
  struct ReadResult {
    std::size_t count = 0;
    bool fin = false;                         // the end of data was reached
    std::optional<std::uint64_t> reset_code;  // the peer reset the stream
    bool credit_due = false;                  // the read made a window update due: send it
  };
  ReadResult StreamRead(std::uint64_t id, std::span<std::byte> out, Time now);
  // We stopped reading (CancelRead), or the stream is gone.
  bool StreamReadCanceled(std::uint64_t id) const;
  // A read would not wait: bytes, the end of data, a reset or a cancel are there, or the stream
  // is gone.
  bool StreamReadable(std::uint64_t id) const {
    const Stream* s = FindStream(id);
    return !s || s->recv.Readable() > 0 || s->recv.Finished() || s->peer_reset_code ||
           s->cancel_read_code;
  }
  // The stream waits in the send queue: it is sent as soon as the connection may.
  bool StreamQueuedForSending(std::uint64_t id) const {
    const Stream* s = FindStream(id);
    return s && s->queued;
  }
  // Sending side closed: FIN queued, reset by us, or the peer sent STOP_SENDING.
  bool StreamWriteClosed(std::uint64_t id) const;
  std::optional<std::uint64_t> StreamStopSendingCode(std::uint64_t id) const;
  // The application is done with the stream; it is forgotten once both sides are settled.
  void StreamRelease(std::uint64_t id);
  std::size_t StreamCount() const { return streams_.size(); }
  std::uint64_t PeerBidiStreamLimit() const { return peer_max_streams_bidi_; }

  // Streams whose sending side closed from the peer's side (STOP_SENDING) since the last call.
  std::vector<std::uint64_t> TakeWriteClosedEvents();

 private:
  struct Stream {
    Stream(std::uint64_t id, std::size_t send_capacity, std::uint64_t recv_window,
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
    bool blocked_pending = false;
    bool released = false;
    bool incoming = false;
    bool queued = false;  // in the send queue
  };
  struct AckState {
    IntervalSet received;
    PacketNumber largest = kInvalidPacketNumber;
    // Packets below this are no longer tracked and are treated as duplicates.
    std::uint64_t floor = 0;
    Time largest_time = kNever;
    int unacked_eliciting = 0;
    bool ack_now = false;
    Time ack_deadline = kNever;
    bool ack_pending = false;  // something new to acknowledge
  };
  struct CryptoStream {
    SendBuffer send{std::size_t{1} << 20};
    RecvBuffer recv;
    std::vector<std::byte> scratch;
  };
  struct PeerConnectionId {
    std::uint64_t sequence;
    std::vector<std::byte> cid;
    std::array<std::byte, 16> reset_token;
  };

  // RecoveryHandler
  void OnPacketAcked(PacketSpace space, const SentPacket& packet) override;
  void OnPacketLost(PacketSpace space, const SentPacket& packet) override;
  void OnProbeTimeout(PacketSpace space) override;
  void OnRttUpdated(const RttStats& r) override {
    if (rtt_updates_.size() < 64) {
      rtt_updates_.push_back({r.SmoothedRTT(), r.MinRTT(), r.LatestRTT()});
    }
  }

  std::expected<void, TransportError> ProcessPacket(const CryptoLayer::Opened& packet, Time now);
  std::expected<void, TransportError> ProcessFrame(PacketSpace space, const frame::Frame& f,
                                                   Time now);
  std::expected<void, TransportError> OnStreamFrame(const frame::Stream& f, Time now);
  std::expected<void, TransportError> OnNewConnectionId(const frame::NewConnectionId& f);
  std::expected<Stream*, TransportError> StreamForFrame(std::uint64_t id, bool sending_frame);
  void OnHandshakeProgress(Time now);
  void ApplyPeerParameters(const TransportParameters& p);
  void EnterClosing(CloseReason reason, Time now);
  void EnterDraining(CloseReason reason, Time now);
  void FailWith(const TransportError& e, Time now);
  bool IsStatelessReset(std::span<const std::byte> datagram) const;
  void DiscardSpace(PacketSpace space, Time now);
  Duration IdleTimeout() const;

  // Packet building.
  bool WriteAckFrame(PacketSpace space, frame::Writer& w, std::vector<SentFrame>& sent, Time now);
  void WriteControlFrames(frame::Writer& w, std::vector<SentFrame>& sent);
  void WriteStreamFrames(frame::Writer& w, std::vector<SentFrame>& sent);
  bool HasAckElicitingToSend(PacketSpace space) const;
  std::size_t MaybePmtuProbe(std::span<std::byte> out, Time now);
  // Takes the next packet number of the space, now and then leaving one out (1-RTT).
  void UsePacketNumber(PacketSpace space);
  bool CongestionAllows(Time now);
  void QueueStream(Stream& s);
  Stream* FindStream(std::uint64_t id);
  const Stream* FindStream(std::uint64_t id) const;
  void MaybeForget(Stream& s);

  std::uint64_t NextSkipGap();

  Options options_;
  CryptoLayer& crypto_;
  PacketNumberSkipping skipping_;
  std::uint64_t packets_until_skip_ = 0;
  LossDetection recovery_{*this};
  std::vector<std::byte> dcid_;
  std::vector<std::byte> scid_;
  std::vector<std::byte> token_;
  std::array<CryptoStream, kPacketSpaces> crypto_streams_;
  std::array<AckState, kPacketSpaces> acks_;
  std::array<bool, kPacketSpaces> space_discarded_{};
  std::array<int, kPacketSpaces> probes_pending_{};
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool sent_handshake_packet_ = false;
  bool received_retry_ = false;
  bool received_first_packet_ = false;
  bool handshake_done_received_ = false;

  // Streams.
  std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::uint64_t> send_queue_;
  std::uint64_t next_bidi_id_ = 0;
  std::uint64_t peer_max_streams_bidi_ = 0;
  std::uint64_t incoming_bidi_opened_ = 0;  // count of server-initiated bidi streams seen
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

  // Peer parameters and connection IDs.
  TransportParameters peer_{};
  bool have_peer_params_ = false;
  std::vector<PeerConnectionId> peer_cids_;  // sequence 0 first when it has a reset token
  std::uint64_t current_cid_sequence_ = 0;
  std::uint64_t retire_prior_to_ = 0;
  std::vector<std::uint64_t> retirements_pending_;
  std::deque<std::array<std::byte, 8>> path_responses_;

  // Timers.
  Time created_;
  Time last_received_;
  Time last_ack_eliciting_sent_ = kNever;
  bool sent_eliciting_since_receive_ = false;
  bool keep_alive_pending_ = false;
  Time pacing_deadline_ = kNever;
  Time discard_read_keys_at_ = kNever;  // the previous 1-RTT read keys go then

  // Closing.
  std::optional<CloseReason> close_;
  bool draining_ = false;
  bool close_frame_pending_ = false;
  Time close_deadline_ = kNever;
  bool ended_ = false;

  // Datagram packetization layer path MTU discovery (RFC 9000 section 14.3), in its simplest
  // form: one size probed, at most kMaxPmtuProbes times.
  std::size_t max_datagram_size_ = kMinInitialDatagramSize;
  struct {
    bool in_flight = false;
    bool done = false;
    int lost = 0;
  } pmtu_;

  bool ack_immediately_ = false;  // the packet being processed asks for an ACK now
  bool crypto_received_ = false;  // the datagram being processed carried CRYPTO data
  std::vector<RttSample> rtt_updates_;
  std::vector<std::byte> payload_;  // scratch for one packet's plaintext
};

}  // namespace quic
