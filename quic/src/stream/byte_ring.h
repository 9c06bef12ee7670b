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
  // A range of the ring's storage, in two pieces where it wraps around.
  struct Pieces {
    std::span<std::byte> first, second;
    std::size_t size() const { return first.size() + second.size(); }
    // Copies the range into out (at most out.size() bytes); returns how many.
    std::size_t CopyTo(std::span<std::byte> out) const;
    // Fills the range from in (at most size() bytes); returns how many.
    std::size_t CopyFrom(std::span<const std::byte> in) const;
  };

  // A range lent out, so its bytes can be copied while the ring's owner goes on under its lock:
  // the lease keeps the storage alive when the ring grows into new storage or lets its storage
  // go. The owner must not write the range while the lease is out (a received range is never
  // written again; a range reserved for appending is written only through the lease).
  class Lease {
   public:
    std::size_t size() const { return pieces_.size(); }
    std::size_t CopyTo(std::span<std::byte> out) const { return pieces_.CopyTo(out); }
    // Copies the range from `skip` bytes in into out; returns how many.
    std::size_t CopyTo(std::span<std::byte> out, std::size_t skip) const;
    std::size_t CopyFrom(std::span<const std::byte> in) const { return pieces_.CopyFrom(in); }

   private:
    friend class ByteRing;
    std::shared_ptr<std::byte[]> storage_;
    Pieces pieces_;
  };

  std::uint64_t Base() const { return base_; }
  std::size_t Capacity() const { return capacity_; }
  // Makes room for offsets up to end (exclusive); live bytes [base, live_end) are kept. The
  // ring grows in powers of two, never past what `most` bytes from the base need (the most its
  // owner will ever hold), and from past kDirectToHuge straight to a huge page (or `most`, if
  // less): a ring that busy is a fast stream's, and the sizes between would take fresh memory
  // faulted page by page and a copy of the live bytes at each step.
  static constexpr std::size_t kDirectToHuge = 256 * 1024;
  void Reserve(std::uint64_t end, std::uint64_t live_end, std::uint64_t most);
  // The size a ring grows to when it needs `need` bytes from its base.
  static std::size_t GrownSize(std::size_t need, std::uint64_t most);
  void Write(std::uint64_t offset, std::span<const std::byte> data);
  void Read(std::uint64_t offset, std::span<std::byte> out) const;
  // Lends [offset, offset + length), which must lie in the live window.
  Lease Lend(std::uint64_t offset, std::size_t length) const;
  // Forgets bytes below offset.
  void Advance(std::uint64_t offset) { base_ = offset; }
  // Lets the storage go once nothing is live.
  void Release();

 private:
  Pieces At(std::uint64_t offset, std::size_t length) const;

  std::shared_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;
};

}  // namespace quic
