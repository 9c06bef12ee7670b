#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "testnode/quic_block_pool.h"

namespace testnode {

// The bytes of one stream from the moment they are queued until the peer acknowledges them or
// the stream closes; ngtcp2 refers to them until then. They live in blocks of the shared pool,
// which go back to it once acknowledged.
class QuicSendBuffer {
 public:
  // Copies data into the buffer's blocks.
  void Append(std::span<const std::uint8_t> data);
  // Queues a range of a pool block as it is, without a copy; the block is held until the
  // range is acknowledged. Its bytes must not change meanwhile.
  void Append(QuicBlockRange range);
  void QueueFin() { fin_queued_ = true; }
  // Bytes queued but not yet handed to a packet.
  std::uint64_t Unsent() const { return end_ - sent_; }
  bool HasPending() const { return Unsent() > 0 || (fin_queued_ && !fin_sent_); }
  bool FinQueued() const { return fin_queued_; }
  bool FinSent() const { return fin_sent_; }
  // Unsent bytes as ngtcp2 vectors, at most max of them.
  std::size_t Vectors(ngtcp2_vec* out, std::size_t max) const;
  // n bytes (and the FIN when fin) went into a packet.
  void Sent(std::uint64_t n, bool fin);
  // The peer acknowledged [offset, offset + length); ngtcp2 reports it in order.
  void Acked(std::uint64_t offset, std::uint64_t length);
  // The stream was reset: drops the bytes not yet handed to a packet and takes no more. Those
  // handed over stay until acknowledged or the buffer goes (the stream closed).
  void Discard();

  // Kept by the packet writer: waiting in its ready queue, or held by flow control.
  bool scheduled = false;
  bool blocked = false;

 private:
  struct Chunk {
    QuicBlockRange range;
    std::uint64_t start = 0;  // stream offset of its first byte
    bool own = false;         // the block is this buffer's: copies may go behind the range
    std::uint64_t End() const { return start + range.size; }
  };
  void PushChunk(Chunk chunk);

  std::deque<Chunk> chunks_;
  // The first chunk with bytes not yet sent (chunks_.size() when there is none): packets are
  // written from here, without walking the chunks already sent.
  std::size_t unsent_chunk_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool discarded_ = false;
};

}  // namespace testnode
