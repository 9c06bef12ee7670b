#include "tools/testnode/quic_send_buffer.h"

#include <algorithm>

namespace testnode {

void QuicSendBuffer::Append(std::span<const std::uint8_t> data) {
  if (discarded_) return;
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      if (spare_.empty()) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    auto& last = chunks_.back();
    std::size_t n = std::min(data.size(), kChunk - last.size());
    last.insert(last.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
    end_ += n;
  }
}

std::size_t QuicSendBuffer::Vectors(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t offset = front_;
  for (const auto& chunk : chunks_) {
    if (count == max) break;
    std::uint64_t chunk_end = offset + chunk.size();
    if (chunk_end > sent_) {
      std::size_t skip = sent_ > offset ? sent_ - offset : 0;
      out[count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    }
    offset = chunk_end;
  }
  return count;
}

void QuicSendBuffer::Sent(std::uint64_t n, bool fin) {
  sent_ += n;
  if (fin) fin_sent_ = true;
}

void QuicSendBuffer::Acked(std::uint64_t offset, std::uint64_t length) {
  acked_ = std::max(acked_, offset + length);
  // Only whole chunks go, and the last chunk stays while it can still grow.
  while (!chunks_.empty() && front_ + chunks_.front().size() <= acked_ &&
         (chunks_.size() > 1 || chunks_.front().size() == kChunk || discarded_)) {
    front_ += chunks_.front().size();
    if (spare_.size() < kSpareChunks && !discarded_) {
      chunks_.front().clear();
      spare_.push_back(std::move(chunks_.front()));
    }
    chunks_.pop_front();
  }
}

void QuicSendBuffer::Discard() {
  // Bytes handed to packets stay: ngtcp2 may still send a lost packet's frames of a reset stream
  // again, and reads them until they are acknowledged or the stream closes. Only the bytes it
  // never saw go. Shrinking a chunk keeps its storage where it is.
  while (!chunks_.empty()) {
    auto& last = chunks_.back();
    const std::uint64_t start = end_ - last.size();
    if (start < sent_) {
      last.resize(sent_ - start);
      break;
    }
    end_ = start;
    chunks_.pop_back();
  }
  end_ = sent_;
  fin_sent_ = true;
  fin_queued_ = true;
  discarded_ = true;
}

}  // namespace testnode
