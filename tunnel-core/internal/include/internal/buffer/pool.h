#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tunnelcore::buffer {

using Buffer = std::vector<std::byte>;
using BufferSize = std::size_t;

// Free buffers of one size. A buffer comes back zero-filled, so one connection's bytes never
// reach the next user.
class SizedPool {
 public:
  explicit SizedPool(BufferSize size) : size_(size) {}
  Buffer Take();
  void Give(Buffer buffer);
  std::size_t FreeCount();

 private:
  // Free buffers kept at most, so a burst of connections does not pin its memory for good.
  static constexpr std::size_t kMaxFreeBytes = 32u << 20;
  const BufferSize size_;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

// Size-class pools of copy buffers.
class BufferPoolManager {
 public:
  // Made with pools for 16, 32, 64, 256 and 512 KiB.
  BufferPoolManager();

  Buffer Get(BufferSize size);
  // Drops an empty buffer and one whose length has no pool.
  void Put(Buffer buffer);
  // Free buffers kept for a size (0 when it has no pool).
  std::size_t FreeCount(BufferSize size);

 private:
  std::map<BufferSize, std::unique_ptr<SizedPool>> pools_;
  std::shared_mutex mutex_;
};

BufferPoolManager& GlobalPoolManager();
Buffer Get16KB();
Buffer Get32KB();
void Put(Buffer buffer);

}  // namespace tunnelcore::buffer
