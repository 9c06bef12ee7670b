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

#include "connection/ack_tracker.h"
#include "connection/crypto_layer.h"
#include "connection/packet_builder.h"
#include "connection/peer_connection_ids.h"
#include "connection/pmtu_prober.h"
#include "connection/stream_map.h"
#include "frame/frame.h"
#include "quic/options.h"
#include "recovery/burst_spreader.h"
#include "recovery/loss_detection.h"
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
// the caller serialises every call. The core keeps the connection's state (handshake, closing,
// timers) and hands each concern to its part: an AckTracker per packet-number space, the
// PeerConnectionIds, the StreamMap with the flow control, the PmtuProber, the PacketBuilder that
// puts the packets into datagrams, and recovery.
class ConnectionCore final : private RecoveryHandler {
 public:
  // Limits on what the peer may make us hold.
  static constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
  static constexpr std::uint64_t kActiveConnectionIdLimit = PeerConnectionIds::kActiveLimit;
  static constexpr std::size_t kMaxPendingPathResponses = 4;
  static constexpr std::size_t kMaxDatagramSize = 1452;
  static constexpr std::size_t kMinInitialDatagramSize = quic::kMinInitialDatagramSize;
  static constexpr int kMaxPmtuProbes = PmtuProber::kMaxProbes;
  static constexpr Duration kMaxAckDelay = AckTracker::kMaxAckDelay;
  static constexpr PacketNumber kBulkAckAfter = AckTracker::kBulkAckAfter;
  static constexpr std::uint64_t kAckDelayExponent = AckTracker::kAckDelayExponent;

  // The transport parameters a connection with these options announces (no unidirectional
  // streams, room for a few connection IDs, our ACK timing); the crypto layer adds the initial
  // source connection ID and encodes them into the ClientHello.
  static TransportParameters LocalParameters(const Options& options);

  ConnectionCore(const Options& options, CryptoLayer& crypto, std::span<const std::byte> dcid,
                 std::span<const std::byte> scid, Time now, PacketNumberSkipping skipping = {});
  ~ConnectionCore() override;

  // --- the network side
  void OnDatagram(std::span<std::byte> datagram, Time now);
  // OnDatagram in two steps, for a caller that opens packets without its lock. OpenDatagram
  // opens a datagram that holds one 1-RTT packet under the current read keys, the common case;
  // it touches only the crypto layer and the largest packet number opened, which no call but
  // these two steps, OnDatagram, NextDatagram and OnTimer uses, so it may run beside the stream
  // and application calls but not beside those. Any other datagram it leaves as it came and
  // returns false: that one goes to OnDatagram, after ProcessOpened for those opened before it.
  // ProcessOpened then does with the opened packet what OnDatagram would, in arrival order.
  struct OpenedDatagram {
    std::span<const std::byte> whole;
    CryptoLayer::Opened packet;
  };
  bool OpenDatagram(std::span<std::byte> datagram, OpenedDatagram& out);
  void ProcessOpened(const OpenedDatagram& opened, Time now);
  // Builds the next datagram to send now into out; 0 when there is nothing to send.
  std::size_t NextDatagram(std::span<std::byte> out, Time now);
  // The earliest time OnTimer must run; kNever when none.
  Time NextDeadline() const;
  void OnTimer(Time now);

  // --- state
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  // The size of the datagrams we build: 1200 bytes until a probe shows the path takes more.
  std::size_t MaxDatagramSize() const { return pmtu_.DatagramSize(); }
  // Closing or draining: no new streams or data.
  bool Closing() const { return close_.has_value(); }
  // Fully ended: nothing more to send or wait for.
  bool Ended() const { return ended_; }
  // Why the connection closes or closed; none while it is open.
  const std::optional<CloseReason>& ClosedBecause() const { return close_; }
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
  // StreamWrite in two steps, the copy between them without the connection's lock (see
  // StreamMap::BeginWrite).
  ByteRing::Lease StreamBeginWrite(std::uint64_t id, std::size_t max);
  std::size_t StreamEndWrite(std::uint64_t id, std::size_t n);
  std::size_t StreamSendSpace(std::uint64_t id) const;
  // Queues the FIN after the buffered data; idempotent.
  void StreamFinish(std::uint64_t id);
  // RESET_STREAM, unless a FIN is queued already.
  void StreamCancelWrite(std::uint64_t id, std::uint64_t code);
  // STOP_SENDING, and buffered data is dropped.
  void StreamCancelRead(std::uint64_t id, std::uint64_t code);
  using ReadResult = StreamMap::ReadResult;
  ReadResult StreamRead(std::uint64_t id, std::span<std::byte> out, Time now) {
    return streams_.Read(id, out, now, Rtt().SmoothedRTT());
  }
  // StreamRead in two steps, the copy between them without the connection's lock (see
  // StreamMap::BeginRead).
  StreamMap::ReadLease StreamBeginRead(std::uint64_t id, std::size_t max) const {
    return streams_.BeginRead(id, max);
  }
  ReadResult StreamEndRead(std::uint64_t id, std::size_t n, Time now) {
    return streams_.EndRead(id, n, now, Rtt().SmoothedRTT());
  }
  // We stopped reading (CancelRead), or the stream is gone.
  bool StreamReadCanceled(std::uint64_t id) const { return streams_.ReadCanceled(id); }
  // What a blocked reader or writer of the stream waits for (StreamMap::Reading, Writing).
  StreamMap::ReadView StreamReading(std::uint64_t id) const { return streams_.Reading(id); }
  StreamMap::WriteView StreamWriting(std::uint64_t id) const { return streams_.Writing(id); }
  // The stream waits in the send queue: it is sent as soon as the connection may.
  bool StreamQueuedForSending(std::uint64_t id) const { return streams_.QueuedForSending(id); }
  // Sending side closed: FIN queued, reset by us, or the peer sent STOP_SENDING.
  bool StreamWriteClosed(std::uint64_t id) const { return streams_.WriteClosed(id); }
  std::optional<std::uint64_t> StreamStopSendingCode(std::uint64_t id) const {
    return streams_.StopSendingCode(id);
  }
  // The application is done with the stream; it is forgotten once both sides are settled.
  void StreamRelease(std::uint64_t id) { streams_.Release(id); }
  std::size_t StreamCount() const { return streams_.Count(); }
  std::uint64_t PeerBidiStreamLimit() const { return streams_.PeerBidiLimit(); }

  // Streams whose sending side closed from the peer's side (STOP_SENDING) since the last call.
  std::vector<std::uint64_t> TakeWriteClosedEvents() { return streams_.TakeWriteClosedEvents(); }

 private:
  struct CryptoStream {
    SendBuffer send{std::size_t{1} << 20};
    RecvBuffer recv;
    std::vector<std::byte> scratch;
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

  // One opened packet of a datagram (first: its first); false when the rest of the datagram
  // is not to be looked at, and nothing more done for it.
  bool OnOpened(const CryptoLayer::Opened& o, std::span<const std::byte> whole, bool first,
                Time now);
  // What follows the packets of a datagram.
  void AfterDatagram(Time now);
  std::expected<void, TransportError> ProcessPacket(const CryptoLayer::Opened& packet, Time now);
  std::expected<void, TransportError> ProcessFrame(PacketSpace space, const frame::Frame& f,
                                                   Time now);
  void OnHandshakeProgress(Time now);
  void ApplyPeerParameters(const TransportParameters& p);
  void EnterClosing(CloseReason reason, Time now);
  void EnterDraining(CloseReason reason, Time now);
  void FailWith(const TransportError& e, Time now);
  void DiscardSpace(PacketSpace space, Time now);
  Duration IdleTimeout() const;

  // What goes into the packets; the PacketBuilder puts them into datagrams.
  void WriteClose(PacketSpace space, wire::Writer& w) const;
  void WriteFrames(PacketSpace space, wire::Writer& w, std::vector<SentFrame>& frames, Time now);
  void WriteControlFrames(wire::Writer& w, std::vector<SentFrame>& sent);
  bool HasAckElicitingToSend(PacketSpace space) const;
  std::size_t MaybePmtuProbe(std::span<std::byte> out, Time now);
  // Takes the next packet number of the space, now and then leaving one out (1-RTT).
  void UsePacketNumber(PacketSpace space);
  bool CongestionAllows(Time now);
  // Hands a sealed packet to recovery and notes when we last sent an ack-eliciting one.
  void OnSent(PacketSpace space, SentPacket packet, Time now);

  std::uint64_t NextSkipGap();

  Options options_;
  CryptoLayer& crypto_;
  PacketNumberSkipping skipping_;
  std::uint64_t packets_until_skip_ = 0;
  LossDetection recovery_{*this};
  std::vector<std::byte> scid_;
  std::vector<std::byte> token_;
  std::array<CryptoStream, kPacketSpaces> crypto_streams_;
  std::array<AckTracker, kPacketSpaces> acks_{AckTracker(PacketSpace::kInitial),
                                              AckTracker(PacketSpace::kHandshake),
                                              AckTracker(PacketSpace::kApplication)};
  std::array<bool, kPacketSpaces> space_discarded_{};
  std::array<int, kPacketSpaces> probes_pending_{};
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool sent_handshake_packet_ = false;
  bool received_retry_ = false;
  bool received_first_packet_ = false;
  bool handshake_done_received_ = false;

  StreamMap streams_;

  // Peer parameters and connection IDs.
  TransportParameters peer_{};
  bool have_peer_params_ = false;
  PeerConnectionIds peer_cids_;
  std::deque<std::array<std::byte, 8>> path_responses_;

  PacketBuilder builder_;

  // Timers.
  Time created_;
  Time last_received_;
  Time last_ack_eliciting_sent_ = kNever;
  bool sent_eliciting_since_receive_ = false;
  bool keep_alive_pending_ = false;
  Time pacing_deadline_ = kNever;
  BurstSpreader spreader_;
  Time discard_read_keys_at_ = kNever;  // the previous 1-RTT read keys go then

  // Closing.
  std::optional<CloseReason> close_;
  bool draining_ = false;
  bool close_frame_pending_ = false;
  Time close_deadline_ = kNever;
  bool ended_ = false;

  PmtuProber pmtu_{kMaxDatagramSize};

  // The largest 1-RTT packet number OpenDatagram opened, for decoding the next one before the
  // packets opened so far are processed.
  PacketNumber opened_largest_ = kInvalidPacketNumber;
  bool ack_immediately_ = false;  // the packet being processed asks for an ACK now
  bool crypto_received_ = false;  // the datagram being processed carried CRYPTO data
  std::vector<RttSample> rtt_updates_;
};

}  // namespace quic
