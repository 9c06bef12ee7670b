/*
 * Hands out fixed-size byte blocks as shared pointers whose deleter returns each block to a
 * bounded idle list, so buffers are reused instead of reallocated; QueueRange appends a slice of a
 * block to a send queue, merging it into the previous entry when the slice continues that same
 * block.
 */
#include "testnode/quic_block_pool.h"

namespace testnode {

QuicBlockPool& QuicBlockPool::Shared() {
  // Never destroyed: blocks may come back from threads still running at exit.
  static QuicBlockPool* const pool = std::make_unique<QuicBlockPool>().release();
  return *pool;
}

// Reuses the most recently returned idle block, else allocates a new one; the deleter captures
// this pool, so the pool must outlive every block it hands out.
std::shared_ptr<std::uint8_t[]> QuicBlockPool::Take() {
  std::unique_ptr<std::uint8_t[]> block;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      block = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // New blocks are left uninitialized and reused ones keep old bytes, so callers must write before
  // they read.
  if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  std::uint8_t* raw = block.release();
  return std::shared_ptr<std::uint8_t[]>(
      raw, [this](std::uint8_t* p) { Give(std::unique_ptr<std::uint8_t[]>(p)); });
}

// Once kIdleLimit blocks are idle, the block is destroyed when the parameter leaves scope.
void QuicBlockPool::Give(std::unique_ptr<std::uint8_t[]> block) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleLimit) {
      idle_.push_back(std::move(block));
      return;
    }
  }
  // Over the bound: freed here, outside the lock.
}

std::size_t QuicBlockPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Example: the last entry holds offset 0, size 100 of the same block and the new slice starts at
// offset 100 with size 50, so that entry grows to size 150; a slice at offset 120 would get its
// own entry.
void QueueRange(std::vector<QuicBlockRange>& queue, const std::shared_ptr<std::uint8_t[]>& block,
                std::size_t offset, std::size_t size) {
  if (!queue.empty() && queue.back().block == block &&
      queue.back().offset + queue.back().size == offset) {
    queue.back().size += size;
  } else {
    queue.push_back({block, offset, size});
  }
}

}  // namespace testnode
