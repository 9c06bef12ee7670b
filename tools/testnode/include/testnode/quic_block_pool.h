#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace testnode {

// Blocks of one size for the bytes the node sends: a relay reads a target's bytes straight into
// a block and the stream's send buffer holds the block until the peer acknowledges them, so
// nothing is copied on the way. A block comes back when its last reference goes (on any thread)
// and goes to the next taker with its pages already mapped, where fresh memory would take a
// page fault per page. Process-wide and thread-safe.
class QuicBlockPool {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  // Idle blocks kept at most; more are freed.
  static constexpr std::size_t kIdleLimit = 512;

  static QuicBlockPool& Shared();

  // A block of kBlockSize bytes, of unspecified content.
  std::shared_ptr<std::uint8_t[]> Take();

  // Idle blocks kept now (for tests).
  std::size_t Idle() const;

 private:
  void Give(std::unique_ptr<std::uint8_t[]> block);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;  // the last given goes first
};

// A range of a pool block; holds the block.
struct QuicBlockRange {
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t offset = 0;
  std::size_t size = 0;

  const std::uint8_t* data() const { return block.get() + offset; }
};

// Queues [offset, offset + size) of block: the last range queued grows when the new one
// continues it in the same block, so a queue holds few and long ranges.
void QueueRange(std::vector<QuicBlockRange>& queue, const std::shared_ptr<std::uint8_t[]>& block,
                std::size_t offset, std::size_t size);

}  // namespace testnode
