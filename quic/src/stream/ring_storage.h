#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quic {

// Storage for the stream rings, kept when a ring lets it go and handed to the next ring that
// needs room. A fast stream's ring grows to megabytes; fresh memory then costs a page fault per
// page on first touch and every growth copies what the ring holds, for each new stream again.
// Process-wide and thread-safe: the last holder of a range lent out may let it go on any thread.
class RingStorage {
 public:
  // Blocks smaller than this are not kept (their pages are few), and at most kKeptBytes are:
  // kHotBytes of any size as they are, and beyond them huge-page blocks whose pages are offered
  // back to the system (MADV_FREE). It takes those only when it runs short of memory; until then
  // the next ring reuses them without a fault. Many uploads at once each hold megabytes of ring,
  // and when they end, the next many would otherwise fault in and zero all of it again.
  static constexpr std::size_t kMinKept = 64 * 1024;
  static constexpr std::size_t kHotBytes = 32u << 20;
  static constexpr std::size_t kKeptBytes = 256u << 20;
  // Fresh blocks of this size and up start on a huge-page boundary and are offered to the kernel
  // for huge pages: their first touch then faults once per 2 MiB instead of once per 4 KiB page,
  // which is most of what a fast stream's new ring costs.
  static constexpr std::size_t kHugePage = 2u << 20;

  static RingStorage& Shared();

  // At least `size` bytes: the largest block kept, if it is as large, else fresh memory of
  // `size` bytes; `capacity` receives the block's size. A ring that asks for less than kMinKept
  // is a quiet one (an upload's receive side, a download's send side) and always gets fresh
  // memory: handed the largest block, it would sit on the megabytes that the fast rings growing
  // beside it then fault in afresh. The rings ask for powers of two, so every block is one. The
  // block comes back when its last reference goes.
  std::shared_ptr<std::byte[]> Take(std::size_t size, std::size_t& capacity);

  // Bytes kept now (for tests).
  std::size_t KeptBytes() const;

 private:
  struct Free {
    void operator()(std::byte* bytes) const;
  };
  struct Block {
    std::unique_ptr<std::byte, Free> bytes;
    std::size_t size = 0;
  };
  static Block Fresh(std::size_t size);
  std::shared_ptr<std::byte[]> Lend(Block block);
  void Keep(Block block);

  mutable std::mutex mu_;
  std::vector<Block> kept_;  // in order of size, largest last
  std::size_t kept_bytes_ = 0;
};

}  // namespace quic
