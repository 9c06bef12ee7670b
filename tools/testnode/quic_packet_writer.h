#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>

#include "quic_send_buffer.h"
#include "quic_udp.h"

namespace testnode {

// Nanoseconds of the steady clock, ngtcp2's time base here.
ngtcp2_tstamp QuicNow();

// What the packet writer needs from the streams of a connection.
class QuicStreamSource {
 public:
  virtual ~QuicStreamSource() = default;
  // The stream's buffer, or null when the stream is gone.
  virtual QuicSendBuffer* SendBuffer(std::int64_t stream_id) = 0;
  // n bytes of the stream went into a packet.
  virtual void OnStreamSent(std::int64_t stream_id, std::uint64_t n) = 0;
};

// Streams with something to send, taken in turn: the one in front fills packets until one more
// could take its turn past kTurnBytes (or it has no more), then goes to the back. A turn of many
// packets rather than one keeps each stream's bytes together, so the peer's reader of a stream
// takes them in a few full reads of its copy buffer (32 KiB, as the client's relays have), not a
// little from every batch of datagrams; with many streams at once, each turn is one wakeup of
// that reader, and of what it writes to.
class QuicReadyQueue {
 public:
  static constexpr std::uint64_t kTurnBytes = 256 * 1024;
  // Stream bytes one packet carries at most.
  static constexpr std::uint64_t kPacketBytes = 1500;
  void Schedule(std::int64_t id, QuicSendBuffer& buffer);
  bool Empty() const { return ids_.empty(); }
  std::int64_t Front() const { return ids_.front(); }
  void PopFront() {
    ids_.pop_front();
    turn_sent_ = 0;
  }
  // The stream in front sent n more bytes; whether its turn is over.
  bool SentInTurn(std::uint64_t n) {
    turn_sent_ += n;
    return turn_sent_ + kPacketBytes > kTurnBytes;
  }

 private:
  std::deque<std::int64_t> ids_;
  std::uint64_t turn_sent_ = 0;
};

// Writes the packets the connection may send now (stream data in turn, then acknowledgements and
// control frames) into the endpoint's batch and sends them, at most max_packets (how many went
// out in *written). Returns 0 or a fatal ngtcp2 error.
int WriteQuicPackets(ngtcp2_conn* conn, QuicReadyQueue& ready, QuicStreamSource& source,
                     QuicUdpEndpoint& udp, const quic::UdpAddress& to, std::size_t max_packets,
                     std::size_t* written);

}  // namespace testnode
