/*
 * Tracks application bytes from append through send to acknowledgement. Lend/Commit (or Append)
 * move write_offset_ within capacity_, measured from the ring's base. Next hands out lost ranges
 * first, then new data under the flow limit, with the FIN attached or alone. OnAcked grows the
 * acknowledged prefix and advances the ring, and OnLost requeues only the unacknowledged parts.
 */
#include "stream/send_buffer.h"

#include <algorithm>

namespace quic {

std::size_t SendBuffer::FreeSpace() const {
  if (discarded_ || fin_queued_) return 0;
  // The held bytes run from the ring base (the start of the unacknowledged data) to the write
  // offset. For example, with capacity 1000, base 200 and write offset 1000, 200 bytes are free.
  std::uint64_t held = write_offset_ - ring_.Base();
  return held >= capacity_ ? 0 : capacity_ - static_cast<std::size_t>(held);
}

std::size_t SendBuffer::Append(std::span<const std::byte> data) {
  return Commit(Lend(data.size()).CopyFrom(data));
}

ByteRing::Lease SendBuffer::Lend(std::size_t max) {
  std::size_t n = std::min(max, FreeSpace());
  // An empty lease is returned when there is no room, after a discard or once the FIN is queued.
  if (n == 0) return {};
  ring_.Reserve(write_offset_ + n, write_offset_, capacity_);
  return ring_.Lend(write_offset_, n);
}

std::size_t SendBuffer::Commit(std::size_t n) {
  if (discarded_ || fin_queued_) return 0;
  write_offset_ += n;
  return n;
}

bool SendBuffer::HasPending(std::uint64_t flow_limit) const {
  if (discarded_) return false;
  // Lost data and a lost FIN are pending whatever the flow limit, because their offsets were
  // already counted.
  if (!lost_.Empty() || fin_lost_) return true;
  if (sent_offset_ < std::min(write_offset_, flow_limit)) return true;
  return fin_queued_ && !fin_sent_ && sent_offset_ == write_offset_;
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(std::size_t max_length,
                                                  std::uint64_t flow_limit) {
  if (discarded_) return std::nullopt;
  // Takes the lowest lost range, cut to max_length. For lost [0, 100) and max 60, the chunk is [0,
  // 60) and [60, 100) stays lost.
  if (auto first = lost_.First()) {
    if (max_length == 0) return std::nullopt;
    Chunk c{
        first->first,
        static_cast<std::size_t>(std::min<std::uint64_t>(first->second - first->first, max_length)),
        false};
    lost_.Remove(c.offset, c.offset + c.length);
    // A lost FIN rides on the retransmission that reaches the write offset.
    if (fin_lost_ && c.offset + c.length == write_offset_) {
      c.fin = true;
      fin_lost_ = false;
    }
    return c;
  }
  if (fin_lost_ && sent_offset_ == write_offset_) {
    fin_lost_ = false;
    return Chunk{write_offset_, 0, true};
  }
  std::uint64_t limit = std::min(write_offset_, flow_limit);
  // New data needs max_length above 0, but a lone FIN below still goes out with max_length 0.
  if (sent_offset_ < limit && max_length > 0) {
    Chunk c{sent_offset_,
            static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent_offset_, max_length)),
            false};
    sent_offset_ += c.length;
    if (fin_queued_ && sent_offset_ == write_offset_) {
      c.fin = true;
      fin_sent_ = true;
    }
    return c;
  }
  if (fin_queued_ && !fin_sent_ && sent_offset_ == write_offset_) {
    fin_sent_ = true;
    return Chunk{write_offset_, 0, true};
  }
  return std::nullopt;
}

void SendBuffer::OnAcked(const Chunk& c) {
  if (discarded_) return;
  acked_.Add(c.offset, c.offset + c.length);
  lost_.Remove(c.offset, c.offset + c.length);
  if (c.fin) {
    fin_acked_ = true;
    fin_lost_ = false;
  }
  // Only the acknowledged prefix from offset 0 lets the ring advance, and that frees capacity for
  // FreeSpace.
  std::uint64_t done = acked_.ContiguousEnd(0);
  if (done > ring_.Base()) ring_.Advance(done);
}

void SendBuffer::OnLost(const Chunk& c) {
  if (discarded_) return;
  // Only the parts not acknowledged since need sending again.
  std::uint64_t pos = c.offset, end = c.offset + c.length;
  // For a lost chunk [0, 400) with [100, 200) already acknowledged, this queues [0, 100) and [200,
  // 400).
  while (pos < end) {
    std::uint64_t acked_end = acked_.ContiguousEnd(pos);
    if (acked_end > pos) {
      pos = acked_end;
      continue;
    }
    auto next = acked_.Ranges().upper_bound(pos);
    std::uint64_t gap_end = next == acked_.Ranges().end() ? end : std::min(end, next->first);
    lost_.Add(pos, gap_end);
    pos = gap_end;
  }
  // A FIN that was already acknowledged is not resent.
  if (c.fin && !fin_acked_) fin_lost_ = true;
}

void SendBuffer::Discard() {
  discarded_ = true;
  lost_.Clear();
  ring_.Release();
}

}  // namespace quic
