#include "quic_send_buffer.h"

#include <algorithm>
#include <cstring>

namespace testnode {

void QuicSendBuffer::PushChunk(Chunk chunk) {
  chunk.start = end_;
  end_ += chunk.range.size;
  chunks_.push_back(std::move(chunk));
}

void QuicSendBuffer::Append(std::span<const std::uint8_t> data) {
  if (discarded_) return;
  while (!data.empty()) {
    if (chunks_.empty() || !chunks_.back().own ||
        chunks_.back().range.size == QuicBlockPool::kBlockSize) {
      PushChunk({.range = {QuicBlockPool::Shared().Take(), 0, 0}, .own = true});
    }
    Chunk& last = chunks_.back();
    const std::size_t n = std::min(data.size(), QuicBlockPool::kBlockSize - last.range.size);
    std::memcpy(last.range.block.get() + last.range.size, data.data(), n);
    last.range.size += n;
    end_ += n;
    data = data.subspan(n);
    // A chunk sent to its end has bytes to send again.
    if (unsent_chunk_ == chunks_.size() && last.End() > sent_) unsent_chunk_ = chunks_.size() - 1;
  }
}

void QuicSendBuffer::Append(QuicBlockRange range) {
  if (discarded_ || range.size == 0) return;
  PushChunk({.range = std::move(range), .own = false});
}

std::size_t QuicSendBuffer::Vectors(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  for (std::size_t i = unsent_chunk_; i < chunks_.size() && count < max; ++i) {
    const Chunk& chunk = chunks_[i];
    const std::size_t skip = sent_ > chunk.start ? sent_ - chunk.start : 0;
    out[count++] = {const_cast<std::uint8_t*>(chunk.range.data()) + skip, chunk.range.size - skip};
  }
  return count;
}

void QuicSendBuffer::Sent(std::uint64_t n, bool fin) {
  sent_ += n;
  while (unsent_chunk_ < chunks_.size() && chunks_[unsent_chunk_].End() <= sent_) ++unsent_chunk_;
  if (fin) fin_sent_ = true;
}

void QuicSendBuffer::Acked(std::uint64_t offset, std::uint64_t length) {
  acked_ = std::max(acked_, offset + length);
  // Only whole chunks go, and the buffer's own last block stays while it can still take bytes.
  while (!chunks_.empty() && chunks_.front().End() <= acked_) {
    const Chunk& front = chunks_.front();
    if (chunks_.size() == 1 && front.own && !discarded_ &&
        front.range.size < QuicBlockPool::kBlockSize) {
      break;
    }
    chunks_.pop_front();
    if (unsent_chunk_ > 0) --unsent_chunk_;
  }
}

void QuicSendBuffer::Discard() {
  // Bytes handed to packets stay: ngtcp2 may still send a lost packet's frames of a reset stream
  // again, and reads them until they are acknowledged or the stream closes. Only the bytes it
  // never saw go. Shrinking a chunk keeps its storage where it is.
  while (!chunks_.empty()) {
    Chunk& last = chunks_.back();
    if (last.start < sent_) {
      last.range.size = sent_ - last.start;
      break;
    }
    chunks_.pop_back();
  }
  end_ = sent_;
  unsent_chunk_ = chunks_.size();
  fin_sent_ = true;
  fin_queued_ = true;
  discarded_ = true;
}

}  // namespace testnode
