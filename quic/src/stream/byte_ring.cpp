#include "stream/byte_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quic {

void ByteRing::Reserve(std::uint64_t end, std::uint64_t live_end) {
  if (end <= base_ + capacity_) return;
  std::size_t need = static_cast<std::size_t>(end - base_);
  std::size_t cap = std::bit_ceil(std::max<std::size_t>(need, 4096));
  auto fresh = std::make_unique_for_overwrite<std::byte[]>(cap);
  std::uint64_t live = std::min<std::uint64_t>(live_end - std::min(live_end, base_), capacity_);
  if (live > 0) {
    ByteRing old;
    old.data_ = std::move(data_);
    old.capacity_ = capacity_;
    old.base_ = base_;
    data_ = std::move(fresh);
    capacity_ = cap;
    // Copy through a bounded chunk so both rings' wrap-arounds are handled by Read/Write.
    std::byte chunk[4096];
    for (std::uint64_t off = base_; off < base_ + live;) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, base_ + live - off));
      old.Read(off, std::span(chunk, n));
      Write(off, std::span<const std::byte>(chunk, n));
      off += n;
    }
  } else {
    data_ = std::move(fresh);
    capacity_ = cap;
  }
}

void ByteRing::Write(std::uint64_t offset, std::span<const std::byte> data) {
  if (data.empty()) return;
  std::size_t pos = static_cast<std::size_t>(offset & (capacity_ - 1));
  std::size_t first = std::min(data.size(), capacity_ - pos);
  std::memcpy(data_.get() + pos, data.data(), first);
  if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

void ByteRing::Read(std::uint64_t offset, std::span<std::byte> out) const {
  if (out.empty()) return;
  std::size_t pos = static_cast<std::size_t>(offset & (capacity_ - 1));
  std::size_t first = std::min(out.size(), capacity_ - pos);
  std::memcpy(out.data(), data_.get() + pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, data_.get(), out.size() - first);
}

void ByteRing::Release() {
  data_.reset();
  capacity_ = 0;
}

}  // namespace quic
