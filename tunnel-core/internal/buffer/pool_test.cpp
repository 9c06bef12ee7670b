/*
 * Tests the pool manager: exact sizes with zeroed contents, reuse of a returned buffer, which
 * returned buffers are kept, and use from many threads at once.
 */
#include "internal/buffer/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tunnelcore::buffer {
namespace {

bool AllZero(const Buffer& b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

TEST(BufferPoolTest, GetGivesExactSizesOfZeros) {
  EXPECT_EQ(Get16KB().size(), 16384u);
  EXPECT_EQ(Get32KB().size(), 32768u);
  BufferPoolManager manager;
  // 1000 is none of the preset sizes, so Get makes a pool for it.
  for (BufferSize size : {16384u, 65536u, 262144u, 524288u, 1000u}) {
    Buffer b = manager.Get(size);
    EXPECT_EQ(b.size(), size);
    EXPECT_TRUE(AllZero(b));
  }
}

TEST(BufferPoolTest, PutReturnsTheBufferZeroFilledForTheNextGet) {
  Buffer b = Get16KB();
  std::fill(b.begin(), b.end(), std::byte{0xab});
  const std::byte* storage = b.data();
  Put(std::move(b));
  Buffer again = Get16KB();
  // The global 16384 pool hands back the buffer just put, because Take pops the newest free one.
  EXPECT_EQ(again.data(), storage);  // the same buffer came back
  EXPECT_EQ(again.size(), 16384u);
  EXPECT_TRUE(AllZero(again));
  Put(std::move(again));
}

TEST(BufferPoolTest, PutDropsBuffersOfSizesWithoutAPoolAndEmptyOnes) {
  BufferPoolManager manager;
  // 100 has no pool yet in this manager, so the buffer is freed rather than kept.
  manager.Put(Buffer(100));
  EXPECT_EQ(manager.FreeCount(100), 0u);
  manager.Put(Buffer());
  EXPECT_EQ(manager.FreeCount(0), 0u);
  manager.Put(Buffer(32768));
  EXPECT_EQ(manager.FreeCount(32768), 1u);
  Put(Buffer(100));
  EXPECT_EQ(GlobalPoolManager().FreeCount(100), 0u);
  // A size asked for once gets a pool of its own.
  Buffer odd = manager.Get(100);
  manager.Put(std::move(odd));
  EXPECT_EQ(manager.FreeCount(100), 1u);
}

TEST(BufferPoolTest, SafeFromManyThreads) {
  BufferPoolManager manager;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 500; ++i) {
        // Odd threads share the preset 16384 pool; even threads ask for 4096, 4098, 4100 and 4102,
        // so new pools are created while other threads read the map.
        Buffer b = manager.Get(t % 2 ? 16384 : 4096 + t);
        b[0] = std::byte{1};
        manager.Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every thread dirtied the first byte, so a zeroed buffer here shows that Give cleared it.
  EXPECT_TRUE(AllZero(manager.Get(16384)));
}

}  // namespace
}  // namespace tunnelcore::buffer
