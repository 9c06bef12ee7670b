/*
 * Holds stream bytes in a power-of-two buffer, where an offset maps to offset & (capacity - 1) and
 * a range running past the end continues at index 0 as a second piece. Reserve takes larger
 * storage from the shared RingStorage pool and copies the live bytes to the same offsets in it.
 * Lend returns the pieces together with a shared owner of the storage, so a copy can finish after
 * a later Reserve or Release. Callers keep offsets within [base, base + capacity).
 */
#include "stream/byte_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "stream/ring_storage.h"

namespace quic {

// Nothing to do while end still fits the current window.
void ByteRing::Reserve(std::uint64_t end, std::uint64_t live_end, std::uint64_t most) {
  if (end <= base_ + capacity_) return;
  const std::size_t need = static_cast<std::size_t>(end - base_);
  // A need of 5000 gives 8192. Above kDirectToHuge the size jumps to the lesser of a huge page and
  // the power of two covering most, but never below the doubled size.
  std::size_t size = std::bit_ceil(std::max<std::size_t>(need, 4096));
  if (size > kDirectToHuge) {
    const std::size_t limit =
        std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(most, need)));
    size = std::max(size, std::min(RingStorage::kHugePage, limit));
  }
  std::size_t cap = 0;
  // capacity_ is taken from cap as filled in by Take, not from size.
  std::shared_ptr<std::byte[]> fresh = RingStorage::Shared().Take(size, cap);
  // Counts the bytes from base_ to live_end, zero if live_end is below base_, and at most the old
  // capacity: base 1000 and live_end 1500 give 500.
  std::uint64_t live = std::min<std::uint64_t>(live_end - std::min(live_end, base_), capacity_);
  if (live > 0) {
    // The old storage moves into a temporary ring with the same base, so its bytes are read at
    // their old positions while the new storage is written. A lease may still hold the old storage
    // after this ring drops it.
    ByteRing old;
    old.data_ = std::move(data_);
    old.capacity_ = capacity_;
    old.base_ = base_;
    data_ = std::move(fresh);
    capacity_ = cap;
    // Copy through a bounded chunk so both rings' wrap-arounds are handled by Read/Write.
    std::byte chunk[4096];
    // 10000 live bytes are copied in chunks of 4096, 4096 and 1808.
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

// The same sizing rule as Reserve, without allocating anything.
std::size_t ByteRing::GrownSize(std::size_t need, std::uint64_t most) {
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(need, 4096));
  if (size <= kDirectToHuge) return size;
  const std::size_t limit =
      std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(most, need)));
  return std::max(size, std::min(RingStorage::kHugePage, limit));
}

ByteRing::Pieces ByteRing::At(std::uint64_t offset, std::size_t length) const {
  if (length == 0) return {};
  // The mask needs a power-of-two capacity. With capacity 8192, offset 8000 and length 500 give
  // 192 bytes at index 8000 plus 308 from index 0.
  std::size_t pos = static_cast<std::size_t>(offset & (capacity_ - 1));
  std::size_t first = std::min(length, capacity_ - pos);
  return {std::span(data_.get() + pos, first), std::span(data_.get(), length - first)};
}

ByteRing::Lease ByteRing::Lend(std::uint64_t offset, std::size_t length) const {
  Lease lease;
  lease.pieces_ = At(offset, length);
  // An empty lease holds no storage.
  if (lease.size() > 0) lease.storage_ = data_;
  return lease;
}

void ByteRing::Write(std::uint64_t offset, std::span<const std::byte> data) {
  At(offset, data.size()).CopyFrom(data);
}

void ByteRing::Read(std::uint64_t offset, std::span<std::byte> out) const {
  At(offset, out.size()).CopyTo(out);
}

std::size_t ByteRing::Pieces::CopyTo(std::span<std::byte> out) const {
  const std::size_t n = std::min(out.size(), size());
  const std::size_t head = std::min(n, first.size());
  if (head > 0) std::memcpy(out.data(), first.data(), head);
  if (n > head) std::memcpy(out.data() + head, second.data(), n - head);
  return n;
}

// skip is taken from the first piece, then from the second: with pieces of 192 and 308, skip 200
// leaves the second piece from byte 8.
std::size_t ByteRing::Lease::CopyTo(std::span<std::byte> out, std::size_t skip) const {
  Pieces rest = pieces_;
  const std::size_t head = std::min(skip, rest.first.size());
  rest.first = rest.first.subspan(head);
  rest.second = rest.second.subspan(std::min(skip - head, rest.second.size()));
  return rest.CopyTo(out);
}

std::size_t ByteRing::Pieces::CopyFrom(std::span<const std::byte> in) const {
  const std::size_t n = std::min(in.size(), size());
  const std::size_t head = std::min(n, first.size());
  if (head > 0) std::memcpy(first.data(), in.data(), head);
  if (n > head) std::memcpy(second.data(), in.data() + head, n - head);
  return n;
}

void ByteRing::Release() {
  // Outstanding leases keep their own reference to this storage.
  data_.reset();
  capacity_ = 0;
}

}  // namespace quic
