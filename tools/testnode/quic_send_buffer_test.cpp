#include "tools/testnode/quic_send_buffer.h"

#include <gtest/gtest.h>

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

TEST(QuicSendBufferTest, PresentsUnsentBytesAcrossChunksInOrder) {
  QuicSendBuffer b;
  const std::size_t total = 200 * 1024 + 17;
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
  // Cases: where the sent part ends, against the 64 KiB chunks.
  const std::size_t kSentCases[] = {0, 1000, 64 * 1024, 70000, 150000};
  const std::size_t total = 150000;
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
  const std::size_t chunk = 64 * 1024;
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

}  // namespace
}  // namespace testnode
