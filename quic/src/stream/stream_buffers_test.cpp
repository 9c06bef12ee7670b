#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "stream/flow_control.h"
#include "stream/interval_set.h"
#include "stream/recv_buffer.h"
#include "stream/ring_storage.h"
#include "stream/send_buffer.h"

namespace quic {
namespace {

using std::chrono::milliseconds;
constexpr auto kStream = TransportErrorCode::kFlowControlError;

std::vector<std::byte> Pattern(std::size_t n, std::size_t start = 0) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((start + i) * 131 % 251);
  return v;
}

TEST(IntervalSetTest, MergesAndSplits) {
  IntervalSet s;
  s.Add(10, 20);
  s.Add(30, 40);
  s.Add(20, 30);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.ContiguousEnd(10), 40u);
  s.Remove(15, 25);
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_TRUE(s.Contains(14));
  EXPECT_FALSE(s.Contains(15));
  EXPECT_TRUE(s.Contains(25));
  EXPECT_FALSE(s.Contains(40));
  s.Add(0, 100);
  EXPECT_EQ(s.Count(), 1u);
  s.Add(200, 210);
  s.Add(300, 310);
  s.KeepHighest(1);
  EXPECT_EQ(s.First()->first, 300u);
}

TEST(RecvBufferTest, ReassemblesShuffledOverlappingSegmentsByteExact) {
  const std::size_t total = 300'000;
  auto data = Pattern(total);
  struct Seg {
    std::size_t off, len;
  };
  std::vector<Seg> segs;
  std::mt19937 rng(7);
  for (std::size_t off = 0; off < total;) {
    std::size_t len = std::min<std::size_t>(1 + rng() % 2000, total - off);
    segs.push_back({off, len});
    // Overlapping duplicates, as retransmissions with other boundaries produce.
    if (rng() % 4 == 0) segs.push_back({off / 2, std::min(len * 2, total - off / 2)});
    off += len;
  }
  std::shuffle(segs.begin(), segs.end(), rng);
  RecvBuffer b;
  std::vector<std::byte> out;
  std::vector<std::byte> chunk(7000);
  for (auto& s : segs) {
    bool fin = s.off + s.len == total;
    ASSERT_TRUE(b.Insert(s.off, std::span(data).subspan(s.off, s.len), fin, total, kStream));
    while (std::size_t n = b.Read(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  EXPECT_TRUE(b.Finished());
  EXPECT_EQ(out, data);
}

TEST(RecvBufferTest, RefusesDataBeyondTheWindowWithoutBufferingIt) {
  RecvBuffer b;
  auto d = Pattern(100);
  auto r = b.Insert(1'000'000, d, false, 1'000'050, kStream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::kFlowControlError);
  EXPECT_EQ(b.HighestOffset(), 0u);
  r = b.Insert(0, d, false, 50, TransportErrorCode::kCryptoBufferExceeded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::kCryptoBufferExceeded);
}

TEST(RecvBufferTest, FinalSizeRules) {
  auto d = Pattern(10);
  struct Case {
    const char* name;
    std::uint64_t first_end;  // data [0, first_end) with FIN
    std::uint64_t second_off;
    std::size_t second_len;
    bool second_fin;
    bool ok;
  };
  std::vector<Case> cases = {
      {"duplicate FIN", 10, 0, 10, true, true},
      {"data below final size", 10, 2, 3, false, true},
      {"data beyond final size", 5, 3, 5, false, false},
      {"final size moved down", 10, 0, 5, true, false},
      {"final size moved up", 5, 0, 10, true, false},
  };
  for (auto& c : cases) {
    RecvBuffer b;
    ASSERT_TRUE(b.Insert(0, std::span(d).first(c.first_end), true, 100, kStream)) << c.name;
    auto r =
        b.Insert(c.second_off, std::span(d).subspan(0, c.second_len), c.second_fin, 100, kStream);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code, TransportErrorCode::kFinalSizeError) << c.name;
    }
  }
  RecvBuffer b;
  ASSERT_TRUE(b.Insert(0, d, false, 100, kStream));
  EXPECT_FALSE(b.SetFinalSize(5));
  EXPECT_TRUE(b.SetFinalSize(10));
}

// A lease taken for a copy outside the owner's lock keeps its bytes while the buffer takes more
// data (its ring grows into new storage) or drops everything (a reset), and the read offset
// moves only when the copied bytes are consumed.
TEST(RecvBufferTest, ALentRangeKeepsItsBytesWhileTheBufferGrowsOrIsDiscarded) {
  struct Case {
    const char* name;
    bool discard;
  };
  for (const Case& c : {Case{"grows", false}, Case{"discarded", true}}) {
    SCOPED_TRACE(c.name);
    const auto data = Pattern(1 << 20);
    RecvBuffer b;
    ASSERT_TRUE(b.Insert(0, std::span(data).first(1000), false, data.size(), kStream));
    const ByteRing::Lease lease = b.Lend(600);
    ASSERT_EQ(lease.size(), 600u);
    EXPECT_EQ(b.ReadOffset(), 0u);
    // Far more than the ring held: it moves to new storage.
    ASSERT_TRUE(b.Insert(1000, std::span(data).subspan(1000), false, data.size(), kStream));
    if (c.discard) b.Discard();
    std::vector<std::byte> got(1000);
    EXPECT_EQ(lease.CopyTo(got), 600u);
    got.resize(600);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(b.Consume(600), !c.discard);
    if (c.discard) {
      EXPECT_EQ(b.Readable(), 0u);
      continue;
    }
    EXPECT_EQ(b.ReadOffset(), 600u);
    std::vector<std::byte> rest(data.size());
    ASSERT_EQ(b.Read(rest), data.size() - 600);
    EXPECT_TRUE(std::equal(rest.begin(),
                           rest.begin() + static_cast<std::ptrdiff_t>(data.size() - 600),
                           data.begin() + 600));
  }
}

// Room lent for a copy outside the owner's lock: what is written into it is appended at commit,
// unless the FIN was queued or the buffer discarded in between.
// A ring grows in powers of two; once past kDirectToHuge it goes straight to a huge page, never
// past what its owner can hold.
TEST(ByteRingTest, GrowsStraightToAHugePageOnceBusyButNotPastWhatItsOwnerHolds) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  struct Case {
    std::size_t need;
    std::uint64_t most;
    std::size_t size;
  };
  for (const Case& c :
       {Case{1, 8 * kMiB, 4 * kKiB}, Case{100 * kKiB, 8 * kMiB, 128 * kKiB},
        Case{ByteRing::kDirectToHuge, 8 * kMiB, ByteRing::kDirectToHuge},
        Case{300 * kKiB, 8 * kMiB, RingStorage::kHugePage}, Case{300 * kKiB, 1 * kMiB, 1 * kMiB},
        Case{300 * kKiB, 300 * kKiB, 512 * kKiB}, Case{3 * kMiB, 8 * kMiB, 4 * kMiB},
        Case{5 * kMiB, 6 * kMiB, 8 * kMiB}, Case{300 * kKiB, 0, 512 * kKiB}}) {
    EXPECT_EQ(ByteRing::GrownSize(c.need, c.most), c.size) << c.need << " of " << c.most;
  }
}

TEST(RingStorageTest, BlocksComeBackAndTheLargestGoesToTheNextRingThatAsksForEnough) {
  RingStorage storage;
  std::size_t capacity = 0;
  // Too small to keep: freed when let go.
  storage.Take(4096, capacity).reset();
  EXPECT_EQ(capacity, 4096u);
  EXPECT_EQ(storage.KeptBytes(), 0u);

  auto small = storage.Take(RingStorage::kMinKept, capacity);
  auto large = storage.Take(1 << 20, capacity);
  std::byte* const large_bytes = large.get();
  // A lease's reference keeps the block out until it goes too.
  auto lease = large;
  large.reset();
  EXPECT_EQ(storage.KeptBytes(), 0u);
  lease.reset();
  small.reset();
  EXPECT_EQ(storage.KeptBytes(), (1u << 20) + RingStorage::kMinKept);

  // A quiet ring, asking for less than is kept, gets fresh memory and leaves the blocks alone.
  auto quiet = storage.Take(RingStorage::kMinKept / 2, capacity);
  EXPECT_EQ(capacity, RingStorage::kMinKept / 2);
  EXPECT_EQ(storage.KeptBytes(), (1u << 20) + RingStorage::kMinKept);
  // A ring that asks for enough takes the largest block, even when it asks for less.
  auto next = storage.Take(RingStorage::kMinKept, capacity);
  EXPECT_EQ(next.get(), large_bytes);
  EXPECT_EQ(capacity, 1u << 20);
  // One larger than any kept is fresh.
  auto larger = storage.Take(2 << 20, capacity);
  EXPECT_EQ(capacity, 2u << 20);
  EXPECT_EQ(storage.KeptBytes(), RingStorage::kMinKept);
  quiet.reset();
  next.reset();
  larger.reset();
  EXPECT_EQ(storage.KeptBytes(), (3u << 20) + RingStorage::kMinKept);
}

TEST(RingStorageTest, FreshBlocksOfAHugePageOrMoreStartOnAHugePageBoundary) {
  RingStorage storage;
  std::size_t capacity = 0;
  for (std::size_t size : {RingStorage::kHugePage, 4 * RingStorage::kHugePage}) {
    auto block = storage.Take(size, capacity);
    EXPECT_EQ(capacity, size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % RingStorage::kHugePage, 0u) << size;
    std::fill_n(block.get(), size, std::byte{0x5a});  // every byte of it is the ring's
  }
}

TEST(RingStorageTest, KeepsNoMoreThanItsBoundAndPrefersLargeBlocks) {
  RingStorage storage;
  std::size_t capacity = 0;
  std::vector<std::shared_ptr<std::byte[]>> blocks;
  // Four blocks of a quarter of the bound, then one small and one of half the bound.
  for (int i = 0; i < 4; ++i) blocks.push_back(storage.Take(RingStorage::kKeptBytes / 4, capacity));
  blocks.push_back(storage.Take(RingStorage::kMinKept, capacity));
  blocks.push_back(storage.Take(RingStorage::kKeptBytes / 2, capacity));
  for (auto& b : blocks) b.reset();
  // The small one made way for nothing larger, the half one made way for two quarters.
  EXPECT_LE(storage.KeptBytes(), RingStorage::kKeptBytes);
  EXPECT_EQ(storage.KeptBytes(), RingStorage::kKeptBytes);
  storage.Take(RingStorage::kMinKept, capacity).reset();
  EXPECT_EQ(capacity, RingStorage::kKeptBytes / 2);
}

TEST(RingStorageTest, HugeBlocksBeyondTheHotBytesAreKeptForTheNextRings) {
  RingStorage storage;
  std::size_t capacity = 0;
  const std::size_t count = 2 * RingStorage::kHotBytes / RingStorage::kHugePage;
  std::vector<std::shared_ptr<std::byte[]>> rings;
  std::set<std::byte*> first;
  for (std::size_t i = 0; i < count; ++i) {
    rings.push_back(storage.Take(RingStorage::kHugePage, capacity));
    std::fill_n(rings.back().get(), capacity, std::byte{0x11});
    first.insert(rings.back().get());
  }
  rings.clear();
  EXPECT_EQ(storage.KeptBytes(), count * RingStorage::kHugePage);

  // The next rings get the same blocks, whole and theirs to write, the system's advice or not.
  for (std::size_t i = 0; i < count; ++i) {
    rings.push_back(storage.Take(RingStorage::kHugePage, capacity));
    EXPECT_TRUE(first.contains(rings.back().get()));
    std::fill_n(rings.back().get(), capacity, std::byte{0x22});
    EXPECT_EQ(rings.back()[capacity - 1], std::byte{0x22});
  }
  EXPECT_EQ(storage.KeptBytes(), 0u);
  // A block too small for the advice is kept only within the hot bytes.
  auto small = storage.Take(RingStorage::kMinKept, capacity);
  rings.clear();
  small.reset();
  EXPECT_EQ(storage.KeptBytes(), count * RingStorage::kHugePage);
}

TEST(SendBufferTest, LentRoomIsAppendedAtCommitUnlessTheStreamEndedMeanwhile) {
  enum class Between { kNothing, kFin, kDiscard };
  struct Case {
    const char* name;
    Between between;
    std::size_t committed;
  };
  for (const Case& c : {Case{"nothing", Between::kNothing, 500}, Case{"fin", Between::kFin, 0},
                        Case{"discard", Between::kDiscard, 0}}) {
    SCOPED_TRACE(c.name);
    const auto data = Pattern(800);
    SendBuffer b(1000);
    ASSERT_EQ(b.Append(std::span(data).first(300)), 300u);
    const ByteRing::Lease room = b.Lend(data.size());
    ASSERT_EQ(room.size(), 700u);  // the capacity bounds it
    EXPECT_EQ(room.CopyFrom(std::span(data).subspan(300, 500)), 500u);
    EXPECT_EQ(b.WriteOffset(), 300u);
    if (c.between == Between::kFin) b.Finish();
    if (c.between == Between::kDiscard) b.Discard();
    EXPECT_EQ(b.Commit(500), c.committed);
    EXPECT_EQ(b.WriteOffset(), 300u + c.committed);
    if (c.between == Between::kDiscard) continue;
    auto chunk = b.Next(2000, 10'000);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->length, 300u + c.committed);
    std::vector<std::byte> sent(chunk->length);
    b.Copy(chunk->offset, sent);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), data.begin()));
  }
}

TEST(SendBufferTest, SendsRetransmitsLostPartsAndFreesAckedSpace) {
  SendBuffer b(1000);
  auto d = Pattern(1500);
  EXPECT_EQ(b.Append(d), 1000u);
  EXPECT_EQ(b.FreeSpace(), 0u);
  auto c1 = b.Next(400, 10'000);
  auto c2 = b.Next(400, 700);  // the flow limit cuts it
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c2->offset, 400u);
  EXPECT_EQ(c2->length, 300u);
  EXPECT_FALSE(b.Next(400, 700));
  EXPECT_TRUE(b.BlockedByFlowControl(700));
  // The middle of c1 is acknowledged by a later packet, then c1 is declared lost.
  b.OnAcked({100, 100, false});
  b.OnLost(*c1);
  auto r1 = b.Next(1000, 700);
  auto r2 = b.Next(1000, 700);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->offset, 0u);
  EXPECT_EQ(r1->length, 100u);
  EXPECT_EQ(r2->offset, 200u);
  EXPECT_EQ(r2->length, 200u);
  std::vector<std::byte> got(r2->length);
  b.Copy(r2->offset, got);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin() + 200));
  EXPECT_EQ(b.FreeSpace(), 0u);
  b.OnAcked(*r1);
  EXPECT_EQ(b.FreeSpace(), 200u);  // [0, 200) acknowledged
  EXPECT_EQ(b.Append(std::span(d).subspan(1000)), 200u);
}

TEST(SendBufferTest, FinFollowsTheDataAndIsResentWhenLost) {
  SendBuffer b(100);
  auto d = Pattern(10);
  b.Append(d);
  b.Finish();
  EXPECT_EQ(b.Append(d), 0u);
  auto c = b.Next(100, 100);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->fin);
  EXPECT_EQ(c->length, 10u);
  EXPECT_FALSE(b.HasPending(100));
  b.OnAcked({0, 10, false});
  b.OnLost(*c);
  auto fin = b.Next(100, 100);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->length, 0u);
  EXPECT_EQ(fin->offset, 10u);
  EXPECT_TRUE(fin->fin);
  EXPECT_FALSE(b.AllAcked());
  b.OnAcked(*fin);
  EXPECT_TRUE(b.AllAcked());
}

TEST(SendBufferTest, EmptyStreamSendsALoneFin) {
  SendBuffer b(100);
  EXPECT_FALSE(b.HasPending(0));
  b.Finish();
  EXPECT_TRUE(b.HasPending(0));
  auto c = b.Next(0, 0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->fin);
  EXPECT_EQ(c->length, 0u);
}

TEST(FlowControlTest, WindowMovesWithReadsAndGrowsWhenTheReaderIsFast) {
  RecvFlowControl f(1000, 4000);
  Time t0 = Time{} + milliseconds(1000);
  Duration rtt = milliseconds(10);
  EXPECT_FALSE(f.OnConsumed(400, t0, rtt));
  EXPECT_EQ(f.OnConsumed(500, t0, rtt), 1500u);
  EXPECT_EQ(f.Window(), 1000u);
  // Half a window read within two round trips: the window doubles.
  EXPECT_EQ(f.OnConsumed(1000, t0 + milliseconds(5), rtt), 3000u);
  EXPECT_EQ(f.Window(), 2000u);
  EXPECT_EQ(f.OnConsumed(2000, t0 + milliseconds(6), rtt), 6000u);
  EXPECT_EQ(f.OnConsumed(4000, t0 + milliseconds(7), rtt), 8000u);  // capped at the maximum
  EXPECT_EQ(f.Window(), 4000u);
  // A slow reader keeps the window.
  RecvFlowControl slow(1000, 4000);
  slow.OnConsumed(500, t0, rtt);
  slow.OnConsumed(1000, t0 + milliseconds(100), rtt);
  EXPECT_EQ(slow.Window(), 1000u);
}

TEST(FlowControlTest, SendLimitOnlyGrowsAndBlockedIsReportedOncePerLimit) {
  SendFlowControl f(100);
  EXPECT_FALSE(f.Raise(50));
  EXPECT_EQ(f.Limit(), 100u);
  EXPECT_FALSE(f.ShouldSendBlocked(99));
  EXPECT_TRUE(f.ShouldSendBlocked(100));
  EXPECT_FALSE(f.ShouldSendBlocked(100));
  EXPECT_TRUE(f.Raise(200));
  EXPECT_TRUE(f.ShouldSendBlocked(200));
}

}  // namespace
}  // namespace quic
