#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>

#include "tools/testnode/quic_send_buffer.h"
#include "tools/testnode/quic_udp.h"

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

// Streams with something to send, taken in turn.
class QuicReadyQueue {
 public:
  void Schedule(std::int64_t id, QuicSendBuffer& buffer);
  bool Empty() const { return ids_.empty(); }
  std::int64_t Front() const { return ids_.front(); }
  void PopFront() { ids_.pop_front(); }
  void PushBack(std::int64_t id) { ids_.push_back(id); }

 private:
  std::deque<std::int64_t> ids_;
};

// Writes the packets the connection may send now (stream data in turn, then acknowledgements and
// control frames) into the endpoint's batch and sends them, at most max_packets (how many went
// out in *written). Returns 0 or a fatal ngtcp2 error.
int WriteQuicPackets(ngtcp2_conn* conn, QuicReadyQueue& ready, QuicStreamSource& source,
                     QuicUdpEndpoint& udp, const quic::UdpAddress& to, std::size_t max_packets,
                     std::size_t* written);

}  // namespace testnode
