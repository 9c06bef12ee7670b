/*
 * Tests BufferQueue with a real producer thread, or with both ends on the test thread: filled
 * buffers arrive in order with their sizes, the producer waits while every buffer is out, queued
 * buffers outlast End, and Stop releases a waiting side and drops later pushes.
 */
#include "buffer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "testing/wait_for.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;
using testing_fixtures::WaitFor;

constexpr auto kWaitLimit = 10s;

TEST(BufferQueueTest, FilledBuffersArriveInOrderWithTheirSizesThroughASmallSet) {
  struct Case {
    std::size_t count;
    std::size_t buffer_size;
    std::vector<std::size_t> sizes;
  };
  // With one buffer the producer must wait in Take for each Give, so the five sizes of the first
  // case travel one at a time through the same storage; sizes equal to buffer_size check a full
  // buffer.
  const std::vector<Case> cases = {
      {1, 16, {1, 16, 7, 16, 3}},
      {2, 1024, {1024, 1, 512, 1024, 1024, 2, 1000}},
      {3, 64 * 1024, {64 * 1024, 100, 32 * 1024, 64 * 1024, 5, 64 * 1024, 1, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    BufferQueue queue(c.count, c.buffer_size);
    std::set<const std::byte*> storage;
    std::thread producer([&] {
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        auto b = queue.Take();
        ASSERT_EQ(b.size(), c.buffer_size);
        // Byte i + 1 marks each fill, so the count below only matches when the first size bytes
        // all come from this push and not from an earlier one in the same buffer.
        std::fill_n(b.begin(), c.sizes[i], std::byte(i + 1));
        queue.Push(std::move(b), c.sizes[i]);
      }
      queue.End();
    });
    std::size_t i = 0;
    while (auto f = queue.Pop()) {
      // Guards the index into c.sizes should more buffers arrive than were pushed.
      ASSERT_LT(i, c.sizes.size());
      EXPECT_EQ(f->size, c.sizes[i]);
      EXPECT_EQ(std::count(f->buffer.begin(), f->buffer.begin() + f->size, std::byte(i + 1)),
                static_cast<std::ptrdiff_t>(c.sizes[i]));
      // Moving a vector keeps its storage, so distinct data pointers count the buffers that went
      // round.
      storage.insert(f->buffer.data());
      queue.Give(std::move(f->buffer));
      ++i;
    }
    producer.join();
    EXPECT_EQ(i, c.sizes.size());
    // Only the set went round: more buffers than sizes were never made.
    EXPECT_LE(storage.size(), c.count);
  }
}

TEST(BufferQueueTest, TheProducerWaitsForABufferGivenBackOnceAllAreOut) {
  BufferQueue queue(2, 64);
  // Two takes and pushes leave no free buffer, so the producer's Take below must wait.
  queue.Push(queue.Take(), 64);
  queue.Push(queue.Take(), 64);
  std::atomic<bool> took{false};
  const std::byte* third = nullptr;
  std::thread producer([&] {
    auto b = queue.Take();  // none is free until the consumer gives one back
    third = b.data();
    took = true;
  });
  auto first = queue.Pop();
  ASSERT_TRUE(first);
  const std::byte* given = first->buffer.data();
  EXPECT_FALSE(took.load());
  // The buffer given back here is then the only free one.
  queue.Give(std::move(first->buffer));
  ASSERT_TRUE(WaitFor([&] { return took.load(); }, kWaitLimit));
  producer.join();
  EXPECT_EQ(third, given);  // the producer got the very buffer given back
}

TEST(BufferQueueTest, QueuedBuffersStillArriveAfterTheEnd) {
  BufferQueue queue(3, 8);
  // Three buffers hold all three pushes, so nothing waits here and End comes with all of them
  // still queued.
  for (std::size_t n : {3u, 8u, 1u}) queue.Push(queue.Take(), n);
  queue.End();
  for (std::size_t n : {3u, 8u, 1u}) {
    auto f = queue.Pop();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size, n);
    queue.Give(std::move(f->buffer));
  }
  // Once every queued buffer is taken, Pop stays empty on each later call.
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.Pop());
}

TEST(BufferQueueTest, StopWakesAWaitingProducerAndConsumerAndDropsWhatComesAfter) {
  // A producer waiting for a free buffer.
  {
    BufferQueue queue(1, 8);
    // Holding the only buffer makes the producer's Take wait until Stop.
    auto held = queue.Take();
    std::atomic<bool> woke{false};
    std::thread producer([&] {
      EXPECT_TRUE(queue.Take().empty());
      woke = true;
    });
    EXPECT_FALSE(queue.Stopped());
    queue.Stop();
    ASSERT_TRUE(WaitFor([&] { return woke.load(); }, kWaitLimit));
    producer.join();
    EXPECT_TRUE(queue.Stopped());
    queue.Push(std::move(held), 8);  // dropped: nobody takes it
    EXPECT_FALSE(queue.Pop());
    EXPECT_TRUE(queue.Take().empty());
  }
  // A consumer waiting for the next filled one.
  {
    BufferQueue queue(2, 8);
    std::atomic<bool> popped{false};
    std::atomic<bool> woke{false};
    std::thread consumer([&] {
      auto f = queue.Pop();
      ASSERT_TRUE(f);
      queue.Give(std::move(f->buffer));
      popped = true;
      EXPECT_FALSE(queue.Pop());
      woke = true;
    });
    queue.Push(queue.Take(), 4);
    // Stop waits for the first Pop to return, since a Pop after Stop returns nothing and the
    // assertion there would fail.
    ASSERT_TRUE(WaitFor([&] { return popped.load(); }, kWaitLimit));
    queue.Stop();
    ASSERT_TRUE(WaitFor([&] { return woke.load(); }, kWaitLimit));
    consumer.join();
  }
}

}  // namespace
}  // namespace testnode
