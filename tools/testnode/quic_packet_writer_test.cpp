/*
 * Checks the ready queue's turns: an id already waiting is not queued twice, the front stream
 * keeps its turn until one more packet would pass kTurnBytes, and popping the front restarts the
 * count.
 */
#include "quic_packet_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace testnode {
namespace {

TEST(QuicReadyQueueTest, AStreamKeepsItsTurnUntilOneMorePacketWouldTakeItPastTheTurn) {
  const std::vector<std::uint8_t> bytes(QuicReadyQueue::kTurnBytes * 2, 0x5a);
  QuicSendBuffer a, b;
  a.Append(bytes);
  b.Append(bytes);
  QuicReadyQueue ready;
  ready.Schedule(4, a);
  ready.Schedule(8, b);
  ready.Schedule(4, a);  // already waiting: not queued twice
  ASSERT_EQ(ready.Front(), 4);

  std::uint64_t sent = 0;
  while (!ready.SentInTurn(1200)) sent += 1200;
  // The 218th call ends the turn: 261600 + 1500 passes 262144.
  sent += 1200;
  EXPECT_LE(sent, QuicReadyQueue::kTurnBytes);
  EXPECT_GT(sent + QuicReadyQueue::kPacketBytes, QuicReadyQueue::kTurnBytes);
  EXPECT_EQ(ready.Front(), 4);

  // The next stream's turn starts afresh.
  ready.PopFront();
  ASSERT_EQ(ready.Front(), 8);
  EXPECT_FALSE(ready.SentInTurn(1200));
}

}  // namespace
}  // namespace testnode
