/*
 * Unit tests for three containers used by the BBR code: a ring buffer that grows as needed, a
 * queue indexed by packet number that keeps gaps as absent entries, and a windowed filter that
 * keeps the three best samples within a time window. Each test builds one container, drives it
 * through a short sequence and checks sizes, order and values after each step. The death test
 * checks that reading elements that are not there aborts.
 */
#include <gtest/gtest.h>

#include "extras/congestion-core/internal/congestion/bbr/packet_number_indexed_queue.h"
#include "extras/congestion-core/internal/congestion/bbr/ringbuffer.h"
#include "extras/congestion-core/internal/congestion/bbr/windowed_filter.h"

namespace tunnelcore::congestion::bbr {
namespace {

// A default ring starts with no capacity, and five pushes leave it at capacity 8.
TEST(RingBuffer, GrowsFromZeroByDoubling) {
  RingBuffer<int> ring;
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Len(), 0u);
  for (int i = 0; i < 5; ++i) ring.PushBack(i);
  EXPECT_EQ(ring.Capacity(), 8u);
  EXPECT_EQ(ring.Len(), 5u);
  EXPECT_EQ(ring.Front(), 0);
  EXPECT_EQ(ring.Back(), 4);
  // Offset counts from the front, so offset 3 is the fourth value pushed.
  EXPECT_EQ(ring.Offset(3), 3);
}

TEST(RingBuffer, FullRingOf256GrowsTo512KeepingTheOrder) {
  RingBuffer<int> ring(256);
  // Wrap the head first so the copy has to unroll the ring.
  for (int i = 0; i < 100; ++i) ring.PushBack(-1);
  for (int i = 0; i < 100; ++i) ring.PopFront();
  for (int i = 0; i < 256; ++i) ring.PushBack(i);
  EXPECT_EQ(ring.Capacity(), 256u);
  EXPECT_EQ(ring.Len(), 256u);
  EXPECT_FALSE(ring.Empty());
  // The 257th element forces growth. The loop below then checks that the wrapped contents come out
  // in order, 0 through 256, after the copy.
  ring.PushBack(256);
  EXPECT_EQ(ring.Capacity(), 512u);
  EXPECT_EQ(ring.Len(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(ring.Offset(i), i);
  EXPECT_EQ(ring.Back(), 256);
}

TEST(RingBuffer, PopFrontWrapsAndEmpties) {
  RingBuffer<int> ring(2);
  ring.PushBack(1);
  ring.PushBack(2);
  ring.PopFront();
  ring.PushBack(3);  // wraps into the freed slot
  EXPECT_EQ(ring.Capacity(), 2u);
  // After one pop and the wrapping push, the front is the oldest surviving value, 2, and capacity
  // stays at 2.
  EXPECT_EQ(ring.Front(), 2);
  EXPECT_EQ(ring.Back(), 3);
  ring.PopFront();
  ring.PopFront();
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Len(), 0u);
}

TEST(RingBufferDeathTest, ReadingAnEmptyRingAborts) {
  RingBuffer<int> ring(4);
  // An empty pattern accepts any death message, so only the abort itself is checked.
  EXPECT_DEATH(ring.Front(), "");
  EXPECT_DEATH(ring.PopFront(), "");
  ring.PushBack(1);
  // Offset is checked against Len, not capacity: with one element in a ring of 4, index 1 aborts.
  EXPECT_DEATH(ring.Offset(1), "");
}

TEST(PacketNumberIndexedQueue, GapsAreAbsentAndCleanedFromTheFront) {
  packetNumberIndexedQueue<int> q(4);
  EXPECT_EQ(q.GetEntry(5), nullptr);
  EXPECT_TRUE(q.Emplace(5, 50));
  EXPECT_TRUE(q.Emplace(8, 80));
  // Len counts the span from the first to the last packet, 5 through 8, which is 4.
  // NumberOfPresentEntries counts only the two that were emplaced.
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.LastPacket(), 8);
  ASSERT_NE(q.GetEntry(5), nullptr);
  EXPECT_EQ(*q.GetEntry(5), 50);
  EXPECT_EQ(q.GetEntry(6), nullptr);
  EXPECT_EQ(q.GetEntry(7), nullptr);
  EXPECT_EQ(*q.GetEntry(8), 80);
  // Numbers outside the span give null, including negative ones.
  EXPECT_EQ(q.GetEntry(4), nullptr);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  EXPECT_EQ(q.GetEntry(-1), nullptr);

  // Dropping 5 also skips the absent 6 and 7, so the front lands on the next present packet, 8,
  // and Len falls to 1.
  q.RemoveUpTo(6);
  EXPECT_EQ(q.FirstPacket(), 8);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  EXPECT_EQ(q.GetEntry(5), nullptr);
  EXPECT_EQ(*q.GetEntry(8), 80);

  q.RemoveUpTo(100);
  // An empty queue reports -1 as its first packet.
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.NumberOfPresentEntries(), 0u);
  EXPECT_EQ(q.Len(), 0u);
  // Empty again: any number starts it afresh.
  EXPECT_TRUE(q.Emplace(3, 30));
  EXPECT_EQ(q.FirstPacket(), 3);
}

TEST(PacketNumberIndexedQueue, RefusesNumbersNotAboveTheLast) {
  packetNumberIndexedQueue<int> q(4);
  // A negative number is refused even when the queue is empty.
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_TRUE(q.Emplace(10, 1));
  // A duplicate or an older number is refused, and the value already stored for 10 stays 1.
  EXPECT_FALSE(q.Emplace(10, 2));
  EXPECT_FALSE(q.Emplace(9, 2));
  EXPECT_TRUE(q.Emplace(11, 3));
  EXPECT_EQ(*q.GetEntry(10), 1);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  // Removing below the front changes nothing.
  q.RemoveUpTo(10);
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_EQ(q.Len(), 2u);
}

TEST(PacketNumberIndexedQueue, GrowsPastItsStartCapacity) {
  packetNumberIndexedQueue<int> q(256);
  // Growing from a start capacity of 256 to hold 1000 entries ends at capacity 1024.
  for (int n = 0; n < 1000; ++n) ASSERT_TRUE(q.Emplace(n, n * 2));
  EXPECT_EQ(q.Capacity(), 1024u);
  for (int n = 0; n < 1000; n += 97) EXPECT_EQ(*q.GetEntry(n), n * 2);
  q.RemoveUpTo(998);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Capacity(), 1024u);  // never shrinks
}

using MaxBandwidthFilter = WindowedFilter<std::uint64_t, std::uint64_t>;

// Groups the three filter ranks so that one EXPECT_EQ compares them all, using the defaulted
// equality.
struct Best3 {
  std::uint64_t best, second, third;
  bool operator==(const Best3&) const = default;
};
Best3 Of(const MaxBandwidthFilter& f) { return {f.GetBest(), f.GetSecondBest(), f.GetThirdBest()}; }

TEST(WindowedFilter, MaxFilterKeepsThreeBestOfTheWindow) {
  // The window is 10 in the units of Update's second argument, and MaxFilter ranks larger values
  // as better.
  MaxBandwidthFilter f(10, MaxFilter<std::uint64_t>);
  // Before any update, the best reads 0.
  EXPECT_EQ(f.GetBest(), 0u);
  f.Update(100, 1);
  // The first sample fills all three ranks.
  EXPECT_EQ(Of(f), (Best3{100, 100, 100}));
  f.Update(80, 5);
  EXPECT_EQ(Of(f), (Best3{100, 80, 80}));
  // At time 11, 100 (from time 1) is exactly 10 old and still kept.
  f.Update(60, 11);
  EXPECT_EQ(Of(f), (Best3{100, 80, 60}));
  f.Update(50, 12);  // 100 has left the window
  EXPECT_EQ(Of(f), (Best3{80, 60, 50}));
  // A sample above the best replaces all three ranks.
  f.Update(120, 13);
  EXPECT_EQ(Of(f), (Best3{120, 120, 120}));
}

TEST(WindowedFilter, ResetsWhenEvenTheThirdIsTooOld) {
  MaxBandwidthFilter f(10, MaxFilter<std::uint64_t>);
  f.Update(100, 1);
  // At time 12, 100 is 11 old and nothing else is stored, so all three ranks restart at 10.
  f.Update(10, 12);
  EXPECT_EQ(Of(f), (Best3{10, 10, 10}));
}

TEST(WindowedFilter, BestAndSecondBothExpire) {
  MaxBandwidthFilter f(10, MaxFilter<std::uint64_t>);
  f.Update(100, 0);
  f.Update(90, 3);  // second, 3 > 10/4
  f.Update(80, 9);  // third, 6 > 10/2 after the third copied the second
  EXPECT_EQ(Of(f), (Best3{100, 90, 80}));
  f.Update(70, 14);  // 100 (time 0) and 90 (time 3) are both older than 10
  // With both older samples gone, 80 moves up to best and 70 fills second and third.
  EXPECT_EQ(Of(f), (Best3{80, 70, 70}));
}

TEST(WindowedFilter, SecondRefreshedAfterAQuarterWindow) {
  MaxBandwidthFilter f(10, MaxFilter<std::uint64_t>);
  f.Update(100, 1);
  f.Update(50, 3);  // 2 is not more than 10/4: copies of the best stay
  EXPECT_EQ(Of(f), (Best3{100, 100, 100}));
  // At time 4, which is 3 after the best and more than a quarter of 10, 50 becomes second and
  // third.
  f.Update(50, 4);
  EXPECT_EQ(Of(f), (Best3{100, 50, 50}));
}

}  // namespace
}  // namespace tunnelcore::congestion::bbr
