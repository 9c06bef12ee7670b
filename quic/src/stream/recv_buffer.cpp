/*
 * Insert checks a frame against the window and the final size, records the highest offset, drops
 * bytes already read, writes only the new gaps into the ring and marks the range received. Readers
 * take the contiguous prefix from the read offset, either with Read or with Lend then Consume.
 * After Discard, Insert still checks limits and tracks the highest offset and the final size, but
 * buffers nothing.
 */
#include "stream/recv_buffer.h"

#include <algorithm>

namespace quic {
namespace {

std::unexpected<TransportError> FinalSizeError(const char* reason) {
  return std::unexpected(TransportError{TransportErrorCode::kFinalSizeError, 0, reason});
}

}  // namespace

// A repeat of the same final size passes. A final size below data already seen fails: with bytes
// [0, 10) held, 5 fails and 10 succeeds.
std::expected<void, TransportError> RecvBuffer::SetFinalSize(std::uint64_t final_size) {
  if (final_size_ && *final_size_ != final_size) return FinalSizeError("final size changed");
  if (final_size < highest_) return FinalSizeError("final size below received data");
  final_size_ = final_size;
  return {};
}

std::expected<void, TransportError> RecvBuffer::Insert(std::uint64_t offset,
                                                       std::span<const std::byte> data, bool fin,
                                                       std::uint64_t max_end,
                                                       TransportErrorCode limit_error) {
  const std::uint64_t end = offset + data.size();
  // This is checked before any state changes, so a refused frame leaves highest_ and the buffer
  // untouched.
  if (end > max_end) {
    return std::unexpected(TransportError{limit_error, 0, "data beyond the receive window"});
  }
  if (final_size_ && end > *final_size_) return FinalSizeError("data beyond the final size");
  if (fin) {
    // This runs before highest_ is raised, so a FIN ending below data already seen fails here.
    if (auto s = SetFinalSize(end); !s) return s;
  }
  highest_ = std::max(highest_, end);
  // Data already read, or any data after a discard, still counts toward highest_ and the final
  // size but is not stored.
  if (discarded_ || end <= read_offset_) return {};
  std::uint64_t start = std::max(offset, read_offset_);
  // Skips bytes below the read offset. For example, offset 100 with 50 bytes and a read offset of
  // 120 gives start 120 with the first 20 bytes dropped.
  data = data.subspan(static_cast<std::size_t>(start - offset));
  // Nothing beyond max_end may arrive before the reader moves on.
  ring_.Reserve(end, std::max(received_.Max(), read_offset_), max_end - read_offset_);
  // Write only the gaps: bytes already held stay as they are.
  std::uint64_t pos = start;
  // Walks [start, end) and jumps over held ranges. With [0, 10) and [20, 30) held, a frame [5, 25)
  // writes only [10, 20).
  while (pos < end) {
    std::uint64_t held_end = received_.ContiguousEnd(pos);
    if (held_end > pos) {
      pos = std::min(held_end, end);
      continue;
    }
    auto next = received_.Ranges().upper_bound(pos);
    std::uint64_t gap_end = next == received_.Ranges().end() ? end : std::min(end, next->first);
    ring_.Write(pos, data.subspan(static_cast<std::size_t>(pos - start),
                                  static_cast<std::size_t>(gap_end - pos)));
    pos = gap_end;
  }
  received_.Add(start, end);
  return {};
}

std::size_t RecvBuffer::Readable() const {
  if (discarded_) return 0;
  // The in-order length is the end of the received range covering the read offset minus that
  // offset, or 0 when a gap starts there.
  return static_cast<std::size_t>(received_.ContiguousEnd(read_offset_) - read_offset_);
}

std::size_t RecvBuffer::Read(std::span<std::byte> out) {
  // Lend caps the copy at Readable, so Read never moves past a gap.
  const std::size_t n = Lend(out.size()).CopyTo(out);
  Consume(n);
  return n;
}

ByteRing::Lease RecvBuffer::Lend(std::size_t max) const {
  return ring_.Lend(read_offset_, std::min(max, Readable()));
}

bool RecvBuffer::Consume(std::size_t n) {
  if (discarded_) return false;
  read_offset_ += n;
  ring_.Advance(read_offset_);
  return true;
}

void RecvBuffer::Discard() {
  discarded_ = true;
  received_.Clear();
  ring_.Release();
  // The read offset moves past everything received, so the ring holds nothing behind it and later
  // data at or below it is ignored.
  read_offset_ = std::max(read_offset_, highest_);
}

}  // namespace quic
