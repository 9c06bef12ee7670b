#include "stream/ring_storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quic {

RingStorage& RingStorage::Shared() {
  // Never destroyed: a ring may give its block back while the program exits.
  static RingStorage* const shared = std::make_unique<RingStorage>().release();
  return *shared;
}

std::shared_ptr<std::byte[]> RingStorage::Take(std::size_t size, std::size_t& capacity) {
  Block block;
  {
    std::lock_guard lock(mu_);
    if (size >= kMinKept && !kept_.empty() && kept_.back().size >= size) {
      block = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= block.size;
    }
  }
  if (!block.bytes) block = Fresh(size);
  capacity = block.size;
  return Lend(std::move(block));
}

void RingStorage::Free::operator()(std::byte* bytes) const { std::free(bytes); }

RingStorage::Block RingStorage::Fresh(std::size_t size) {
  if (size < kHugePage) {
    auto* bytes = static_cast<std::byte*>(std::malloc(size));
    if (!bytes) throw std::bad_alloc();
    return {std::unique_ptr<std::byte, Free>(bytes), size};
  }
  // A whole number of huge pages, aligned to them; the advice is only a hint, and where the
  // kernel declines it the block is ordinary memory.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  auto* bytes = static_cast<std::byte*>(std::aligned_alloc(kHugePage, rounded));
  if (!bytes) throw std::bad_alloc();
  (void)madvise(bytes, rounded, MADV_HUGEPAGE);
  return {std::unique_ptr<std::byte, Free>(bytes), size};
}

std::shared_ptr<std::byte[]> RingStorage::Lend(Block block) {
  const std::size_t size = block.size;
  if (size < kMinKept) return std::shared_ptr<std::byte[]>(block.bytes.release(), Free{});
  return std::shared_ptr<std::byte[]>(block.bytes.release(), [this, size](std::byte* bytes) {
    Keep({std::unique_ptr<std::byte, Free>(bytes), size});
  });
}

void RingStorage::Keep(Block block) {
  // Only a huge-page block is whole pages from its start, as the advice needs.
  const bool huge = block.size >= kHugePage;
  const std::size_t bound = huge ? kKeptBytes : kHotBytes;
  bool beyond_hot = false;
  {
    std::lock_guard lock(mu_);
    beyond_hot = kept_bytes_ + block.size > kHotBytes;
  }
  // Advised before it is kept: once kept, another ring may take it and write it at once.
  if (huge && beyond_hot) (void)madvise(block.bytes.get(), block.size, MADV_FREE);
  // Blocks that make way, freed once the lock is let go.
  std::vector<Block> dropped;
  {
    std::lock_guard lock(mu_);
    // The largest blocks are the ones worth keeping.
    while (kept_bytes_ + block.size > bound && !kept_.empty() && kept_.front().size <= block.size) {
      kept_bytes_ -= kept_.front().size;
      dropped.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    if (kept_bytes_ + block.size <= bound) {
      kept_bytes_ += block.size;
      auto at = std::upper_bound(kept_.begin(), kept_.end(), block.size,
                                 [](std::size_t s, const Block& b) { return s < b.size; });
      kept_.insert(at, std::move(block));
    }
  }
}

std::size_t RingStorage::KeptBytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

}  // namespace quic
