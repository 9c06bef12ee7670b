#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stream/byte_ring.h"
#include "stream/interval_set.h"

namespace quic {

// A stream's sending side: bytes the application wrote, kept until acknowledged, handed out for
// sending as new data or, after a loss, again. Its capacity bounds what a writer may queue.
class SendBuffer {
 public:
  explicit SendBuffer(std::size_t capacity) : capacity_(capacity) {}

  // A piece of the stream to put in a STREAM frame.
  struct Chunk {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool fin = false;
  };

  // Copies as much of data as there is room for; returns how much.
  std::size_t Append(std::span<const std::byte> data);
  // Append in two steps, so the bytes can be copied without the owner's lock: Lend reserves
  // room for up to max bytes after those appended and lends it, Commit appends the n written
  // into it. One lease at a time. Commit appends nothing (and returns 0) when the buffer was
  // discarded or the FIN queued in between.
  ByteRing::Lease Lend(std::size_t max);
  std::size_t Commit(std::size_t n);
  std::size_t FreeSpace() const;
  // Queues the FIN after every byte appended so far.
  void Finish() { fin_queued_ = true; }
  bool FinQueued() const { return fin_queued_; }

  // The next piece to send, at most max_length bytes: lost data first, then new data below
  // flow_limit. A FIN alone is a chunk of length 0. Marks it sent.
  std::optional<Chunk> Next(std::size_t max_length, std::uint64_t flow_limit);
  // Whether Next would return something.
  bool HasPending(std::uint64_t flow_limit) const;
  // New data is held back only by the flow limit.
  bool BlockedByFlowControl(std::uint64_t flow_limit) const {
    return sent_offset_ < write_offset_ && sent_offset_ >= flow_limit;
  }
  void Copy(std::uint64_t offset, std::span<std::byte> out) const { ring_.Read(offset, out); }

  void OnAcked(const Chunk& chunk);
  void OnLost(const Chunk& chunk);

  std::uint64_t WriteOffset() const { return write_offset_; }
  std::uint64_t SentOffset() const { return sent_offset_; }
  // Every byte and the FIN were acknowledged.
  bool AllAcked() const { return fin_acked_ && acked_.ContiguousEnd(0) >= write_offset_; }
  // Sends everything sent and not yet acknowledged again (a probe timeout of CRYPTO data).
  void RequeueUnacked() {
    OnLost({ring_.Base(), static_cast<std::size_t>(sent_offset_ - ring_.Base()), fin_sent_});
  }
  // Drops everything (after RESET_STREAM is queued).
  void Discard();

 private:
  std::size_t capacity_;
  ByteRing ring_;
  IntervalSet acked_;
  IntervalSet lost_;
  std::uint64_t write_offset_ = 0;
  std::uint64_t sent_offset_ = 0;
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  bool fin_lost_ = false;
  bool fin_acked_ = false;
  bool discarded_ = false;
};

}  // namespace quic
