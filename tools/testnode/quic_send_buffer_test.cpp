#include "quic_send_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

namespace testnode {
namespace {

std::vector<std::uint8_t> Sequence(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 31);
  return v;
}

// The unsent bytes as the vectors present them.
std::vector<std::uint8_t> Unsent(const QuicSendBuffer& b) {
  ngtcp2_vec vec[64];
  std::size_t n = b.Vectors(vec, 64);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), vec[i].base, vec[i].base + vec[i].len);
  return out;
}

constexpr std::size_t kBlock = QuicBlockPool::kBlockSize;

TEST(QuicSendBufferTest, PresentsUnsentBytesAcrossChunksInOrder) {
  QuicSendBuffer b;
  const std::size_t total = 2 * kBlock + 17;
  auto data = Sequence(total);
  for (std::size_t off = 0; off < total; off += 1000) {
    std::size_t n = std::min<std::size_t>(1000, total - off);
    b.Append(std::span(data).subspan(off, n));
  }
  EXPECT_EQ(b.Unsent(), total);
  EXPECT_EQ(Unsent(b), data);

  b.Sent(70000, false);
  EXPECT_EQ(b.Unsent(), total - 70000);
  EXPECT_EQ(Unsent(b), Sequence(total - 70000, 70000));

  // Acknowledging the first chunk and more keeps the bytes not yet sent intact.
  b.Acked(0, 69000);
  EXPECT_EQ(Unsent(b), Sequence(total - 70000, 70000));
  b.Sent(total - 70000, false);
  EXPECT_FALSE(b.HasPending());
  b.Acked(69000, total - 69000);
  b.Append(Sequence(10, total));
  EXPECT_EQ(Unsent(b), Sequence(10, total));
}

TEST(QuicSendBufferTest, FinIsPendingUntilSent) {
  QuicSendBuffer b;
  b.Append(Sequence(5));
  b.QueueFin();
  b.Sent(5, false);
  EXPECT_TRUE(b.HasPending());
  b.Sent(0, true);
  EXPECT_FALSE(b.HasPending());
  EXPECT_TRUE(b.FinSent());
}

TEST(QuicSendBufferTest, DiscardDropsEverything) {
  QuicSendBuffer b;
  b.Append(Sequence(100000));
  b.Discard();
  EXPECT_EQ(b.Unsent(), 0u);
  EXPECT_FALSE(b.HasPending());
  EXPECT_TRUE(Unsent(b).empty());
}

TEST(QuicSendBufferTest, DiscardKeepsTheBytesHandedToPacketsUntilAcknowledged) {
  // Cases: where the sent part ends, against the blocks.
  const std::size_t total = 2 * kBlock + 1000;
  const std::size_t kSentCases[] = {0, 1000, kBlock, kBlock + 7000, total};
  for (std::size_t sent : kSentCases) {
    SCOPED_TRACE(sent);
    QuicSendBuffer b;
    const auto data = Sequence(total);
    b.Append(data);
    // What a packet was given, as ngtcp2 keeps it: pointers into the buffer.
    ngtcp2_vec vec[64];
    const std::size_t n = b.Vectors(vec, 64);
    b.Sent(sent, false);
    b.Discard();
    EXPECT_EQ(b.Unsent(), 0u);
    EXPECT_FALSE(b.HasPending());
    std::vector<std::uint8_t> handed;
    for (std::size_t i = 0; i < n && handed.size() < sent; ++i) {
      const std::size_t take = std::min<std::size_t>(vec[i].len, sent - handed.size());
      handed.insert(handed.end(), vec[i].base, vec[i].base + take);
    }
    EXPECT_EQ(handed, Sequence(sent));
    // Nothing more is taken; the acknowledgement of what was sent may still come.
    b.Append(Sequence(10));
    EXPECT_FALSE(b.HasPending());
    EXPECT_TRUE(Unsent(b).empty());
    b.Acked(0, sent);
  }
}

TEST(QuicSendBufferTest, AcknowledgedChunksTakeTheNextBytes) {
  QuicSendBuffer b;
  const std::size_t chunk = kBlock;
  b.Append(Sequence(2 * chunk));
  ngtcp2_vec vec[4];
  ASSERT_EQ(b.Vectors(vec, 4), 2u);
  const std::uint8_t* first = vec[0].base;
  b.Sent(2 * chunk, false);
  b.Acked(0, chunk);
  // The acknowledged chunk's storage holds the next bytes, which arrive intact.
  b.Append(Sequence(chunk + 10, 2 * chunk));
  ASSERT_EQ(b.Vectors(vec, 4), 2u);
  EXPECT_EQ(vec[0].base, first);
  EXPECT_EQ(Unsent(b), Sequence(chunk + 10, 2 * chunk));
}

// A block filled in place, as a relay's reader fills it: value i at byte i.
std::shared_ptr<std::uint8_t[]> FilledBlock(std::size_t from) {
  auto block = QuicBlockPool::Shared().Take();
  const auto bytes = Sequence(kBlock, from);
  std::copy(bytes.begin(), bytes.end(), block.get());
  return block;
}

TEST(QuicSendBufferTest, HandedOverRangesGoOutInPlaceAndInOrderWithCopiedBytes) {
  // Cases: how the queued bytes are made up; each piece a copy or a range of one of two blocks.
  // The byte at stream offset o is Sequence's value o wherever it lives: block 0 holds the
  // stream's first kBlock bytes, block 1 the next.
  struct Piece {
    int block;           // -1: copied
    std::size_t offset;  // in the stream
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"one range", {{0, 0, 5000}}},
      {"ranges of one block back to back", {{0, 0, 1000}, {0, 1000, 3000}, {0, 4000, 1}}},
      {"a copy between ranges", {{0, 0, 100}, {-1, 100, 50}, {0, 150, 1000}}},
      {"a range after a copy, then a copy", {{-1, 0, 700}, {0, 700, 2000}, {-1, 2700, 10}}},
      {"a whole block, then the next", {{0, 0, kBlock}, {1, kBlock, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<std::uint8_t[]> blocks[] = {FilledBlock(0), FilledBlock(kBlock)};
    const std::size_t base[] = {0, kBlock};
    QuicSendBuffer b;
    std::size_t total = 0;
    std::vector<const std::uint8_t*> in_place;
    for (const Piece& p : c.pieces) {
      if (p.block < 0) {
        b.Append(Sequence(p.size, p.offset));
      } else {
        const auto& block = blocks[p.block];
        b.Append(QuicBlockRange{block, p.offset - base[p.block], p.size});
        in_place.push_back(block.get() + p.offset - base[p.block]);
      }
      total += p.size;
    }
    EXPECT_EQ(b.Unsent(), total);
    EXPECT_EQ(Unsent(b), Sequence(total));
    // Every handed-over range is presented where it lies, not as a copy.
    ngtcp2_vec vec[64];
    const std::size_t n = b.Vectors(vec, 64);
    for (const std::uint8_t* at : in_place) {
      EXPECT_TRUE(std::any_of(vec, vec + n, [at](const ngtcp2_vec& v) { return v.base == at; }));
    }
    // Sent a packet's worth at a time, the rest stays intact.
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t step = std::min<std::size_t>(1350, total - sent);
      b.Sent(step, false);
      sent += step;
      EXPECT_EQ(Unsent(b), Sequence(total - sent, sent));
    }
  }
}

TEST(QuicSendBufferTest, AHandedOverBlockGoesBackToThePoolOnceAcknowledged) {
  QuicSendBuffer b;
  auto block = FilledBlock(0);
  const std::uint8_t* raw = block.get();
  b.Append(QuicBlockRange{block, 0, 1000});
  b.Append(QuicBlockRange{block, 1000, 1000});
  block.reset();  // the reader moved on to another block
  b.Sent(2000, false);
  b.Acked(0, 1000);
  // The second range still holds the block.
  auto other = QuicBlockPool::Shared().Take();
  EXPECT_NE(other.get(), raw);
  other.reset();
  b.Acked(1000, 1000);
  // Given back last, it is the next one taken.
  EXPECT_EQ(QuicBlockPool::Shared().Take().get(), raw);
}

TEST(QuicBlockPoolTest, KeepsAtMostItsBoundOfIdleBlocks) {
  std::vector<std::shared_ptr<std::uint8_t[]>> taken;
  for (std::size_t i = 0; i < QuicBlockPool::kIdleLimit + 5; ++i) {
    taken.push_back(QuicBlockPool::Shared().Take());
  }
  EXPECT_EQ(QuicBlockPool::Shared().Idle(), 0u);
  taken.clear();
  EXPECT_EQ(QuicBlockPool::Shared().Idle(), QuicBlockPool::kIdleLimit);
}

TEST(QuicBlockPoolTest, AQueuedRangeThatContinuesTheLastInItsBlockExtendsIt) {
  const auto a = QuicBlockPool::Shared().Take();
  const auto b = QuicBlockPool::Shared().Take();
  struct Case {
    const char* name;
    const std::shared_ptr<std::uint8_t[]>* block;
    std::size_t offset;
    std::size_t ranges_after;  // how many the queue then holds
  };
  // Each case queues 100 bytes after the one before; the queue starts with a[0, 100).
  const Case cases[] = {
      {"right after, same block", &a, 100, 1},
      {"right after again", &a, 200, 1},
      {"a gap", &a, 400, 2},
      {"right after the gap's range", &a, 500, 2},
      {"another block at the next offset", &b, 600, 3},
      {"back in the first block", &a, 600, 4},
  };
  std::vector<QuicBlockRange> queue;
  QueueRange(queue, a, 0, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueRange(queue, *c.block, c.offset, 100);
    ASSERT_EQ(queue.size(), c.ranges_after);
    EXPECT_EQ(queue.back().block, *c.block);
    EXPECT_EQ(queue.back().offset + queue.back().size, c.offset + 100);
  }
  EXPECT_EQ(queue[0].size, 300u);
  EXPECT_EQ(queue[1].offset, 400u);
  EXPECT_EQ(queue[1].size, 200u);
}

}  // namespace
}  // namespace testnode
