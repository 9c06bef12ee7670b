/*
 * Hands out byte buffers of exact sizes from per-size free lists and takes them back zeroed.
 * BufferPoolManager maps each size to a SizedPool under a reader-writer lock; Get makes a pool for
 * any size not seen before, while Put only returns a buffer to a pool that already exists.
 */
#include "internal/buffer/pool.h"

#include <algorithm>

namespace tunnelcore::buffer {

Buffer SizedPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      // A free buffer of another size is dropped here, and a new one is allocated outside the
      // lock.
      if (b.size() == size_) return b;
    }
  }
  return Buffer(size_);
}

void SizedPool::Give(Buffer buffer) {
  // Zeroed before the lock is taken, so the fill does not hold up other threads.
  std::fill(buffer.begin(), buffer.end(), std::byte{0});
  std::lock_guard lock(mu_);
  // Buffers past the byte cap are freed; a 16384-byte pool keeps at most kMaxFreeBytes / 16384 of
  // them.
  if ((free_.size() + 1) * size_ <= kMaxFreeBytes) free_.push_back(std::move(buffer));
}

std::size_t SizedPool::FreeCount() {
  std::lock_guard lock(mu_);
  return free_.size();
}

BufferPoolManager::BufferPoolManager() {
  for (BufferSize size : {16u << 10, 32u << 10, 64u << 10, 256u << 10, 512u << 10}) {
    pools_.emplace(size, std::make_unique<SizedPool>(size));
  }
}

Buffer BufferPoolManager::Get(BufferSize size) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = pools_.find(size); it != pools_.end()) return it->second->Take();
  }
  // Looked up again under the exclusive lock, because another thread may have added the pool after
  // the shared lock was released.
  std::unique_lock lock(mutex_);
  auto it = pools_.find(size);
  if (it == pools_.end()) it = pools_.emplace(size, std::make_unique<SizedPool>(size)).first;
  return it->second->Take();
}

void BufferPoolManager::Put(Buffer buffer) {
  if (buffer.empty()) return;
  std::shared_lock lock(mutex_);
  if (auto it = pools_.find(buffer.size()); it != pools_.end()) {
    it->second->Give(std::move(buffer));
  }
}

std::size_t BufferPoolManager::FreeCount(BufferSize size) {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(size);
  return it == pools_.end() ? 0 : it->second->FreeCount();
}

BufferPoolManager& GlobalPoolManager() {
  static BufferPoolManager* manager = new BufferPoolManager();  // lives until exit
  return *manager;
}

Buffer Get16KB() { return GlobalPoolManager().Get(16384); }
Buffer Get32KB() { return GlobalPoolManager().Get(32768); }
void Put(Buffer buffer) { GlobalPoolManager().Put(std::move(buffer)); }

}  // namespace tunnelcore::buffer
