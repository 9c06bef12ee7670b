#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quic {

// Bytes addressed by their absolute stream offset, kept in a power-of-two ring that grows (never
// beyond what the caller allows) instead of allocating per segment. The live window is
// [base, base + capacity).
class ByteRing {
 public:
  std::uint64_t Base() const { return base_; }
  std::size_t Capacity() const { return capacity_; }
  // Makes room for offsets up to end (exclusive); live bytes [base, live_end) are kept.
  void Reserve(std::uint64_t end, std::uint64_t live_end);
  void Write(std::uint64_t offset, std::span<const std::byte> data);
  void Read(std::uint64_t offset, std::span<std::byte> out) const;
  // Forgets bytes below offset.
  void Advance(std::uint64_t offset) { base_ = offset; }
  // Frees the storage once nothing is live.
  void Release();

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;
};

}  // namespace quic
