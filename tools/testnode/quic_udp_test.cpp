/*
 * Exercises QuicUdpEndpoint over loopback in two ways. The first test queues datagrams of chosen
 * sizes to two receivers, flushes them, and drains both receivers until as many datagrams have
 * arrived as were sent. It then checks, per receiver, the order, size, content and source port of
 * each datagram. The second test has a plain socket send bursts to an endpoint with a bounded
 * receive queue, and checks how many datagrams one Receive hands on and how many it counts as
 * dropped.
 */
#include "quic_udp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "testing/wait_for.h"

namespace testnode {
namespace {

using namespace std::chrono_literals;

struct Arrived {
  std::vector<std::uint8_t> bytes;
  std::uint16_t from_port;
};

// Datagram i of a case: its size and the receiver it goes to (0 or 1).
struct Out {
  std::size_t size;
  int to;
};

// Each byte depends on both the datagram index and the offset, wrapping mod 256, so a swapped,
// shifted or truncated datagram shows up as a mismatch. For example, datagram 2, byte 3 is
// 2*7+3*13 = 53.
std::uint8_t ByteOf(std::size_t datagram, std::size_t i) {
  return static_cast<std::uint8_t>(datagram * 7 + i * 13);
}

struct Case {
  const char* name;
  std::optional<std::string> key;
  std::vector<Out> out;
};

// Runs of equal sizes go out segmented by the system; whatever the grouping, each datagram
// reaches its own receiver whole, in order, and undone when obfuscated.
TEST(QuicUdpEndpointTest, EveryQueuedDatagramArrivesWholeAndInOrderAtItsReceiver) {
  std::vector<Out> full_batch;
  for (std::size_t i = 0; i < QuicUdpEndpoint::kBatch; ++i) full_batch.push_back({1400, 0});
  // Traced through SendFrom with segmentation, this list forms these runs: the first three 1200s
  // plus the 700, then a lone 1200 to 0 (the 700 ends the run), then two 1200s to 1. After that
  // come a lone 1300 to 1 (it is larger than 1200), then 1300, 1300 and 40 to 0, and finally the
  // single byte to 1.
  std::vector<Out> mixed = {{1200, 0}, {1200, 0}, {1200, 0}, {700, 0},  {1200, 0}, {1200, 1},
                            {1200, 1}, {1300, 1}, {1300, 0}, {1300, 0}, {40, 0},   {1, 1}};
  const std::vector<Case> cases = {
      {"one", std::nullopt, {{1200, 0}}},
      {"a full batch of one size", std::nullopt, full_batch},
      {"a full batch obfuscated", "secret", full_batch},
      {"sizes and receivers mixed", std::nullopt, mixed},
      {"mixed obfuscated", "secret", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sender and receivers share the key, so each Receive undoes what Flush applied.
    auto sender = QuicUdpEndpoint::Bind("127.0.0.1", c.key);
    ASSERT_TRUE(sender);
    std::vector<std::unique_ptr<QuicUdpEndpoint>> receivers;
    for (int i = 0; i < 2; ++i) {
      auto r = QuicUdpEndpoint::Bind("127.0.0.1", c.key);
      ASSERT_TRUE(r);
      receivers.push_back(std::move(*r));
    }
    for (std::size_t d = 0; d < c.out.size(); ++d) {
      auto slot = (*sender)->Slot();
      for (std::size_t i = 0; i < c.out[d].size; ++i) slot[i] = ByteOf(d, i);
      (*sender)->Commit(c.out[d].size, receivers[c.out[d].to]->Local());
    }
    (*sender)->Flush();

    std::vector<std::vector<Arrived>> got(2);
    // Each call drains both receivers once; WaitFor repeats it until the total reaches the number
    // sent.
    auto all_arrived = [&] {
      for (int r = 0; r < 2; ++r) {
        receivers[r]->Receive([&](std::span<std::uint8_t> d, const quic::UdpAddress& from) {
          got[r].push_back({std::vector<std::uint8_t>(d.begin(), d.end()), from.Port()});
        });
      }
      return got[0].size() + got[1].size() >= c.out.size();
    };
    ASSERT_TRUE(testing_fixtures::WaitFor(all_arrived, 10s));

    // next[r] walks got[r] in the order datagrams to r were committed, so per-receiver order is
    // checked too.
    std::vector<std::size_t> next(2, 0);
    for (std::size_t d = 0; d < c.out.size(); ++d) {
      const int r = c.out[d].to;
      ASSERT_LT(next[r], got[r].size()) << "datagram " << d;
      const Arrived& a = got[r][next[r]++];
      EXPECT_EQ(a.from_port, (*sender)->Local().Port());
      ASSERT_EQ(a.bytes.size(), c.out[d].size) << "datagram " << d;
      for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        ASSERT_EQ(a.bytes[i], ByteOf(d, i)) << "datagram " << d << " byte " << i;
      }
    }
    // Entries left unread here would mean extra datagrams, such as a coalesced run split at the
    // wrong size.
    EXPECT_EQ(next[0], got[0].size());
    EXPECT_EQ(next[1], got[1].size());
  }
}

// The bounded receive queue: what came between two reads beyond the bound is dropped and
// counted, and the next read has the whole bound again.
class PlainSender {
 public:
  PlainSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~PlainSender() { ::close(fd_); }
  void Send(const quic::UdpAddress& to, int count) {
    std::array<std::uint8_t, 100> datagram{};
    for (int i = 0; i < count; ++i) {
      // The send index rides in the first byte, so the receiver can show which datagrams were
      // kept.
      datagram[0] = static_cast<std::uint8_t>(i);
      ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), to.length),
                static_cast<ssize_t>(datagram.size()));
    }
  }

 private:
  int fd_;
};

// Loopback queues a datagram at the receiver before sendto returns; the poll only guards
// against a system that does otherwise.
void WaitQueued(const QuicUdpEndpoint& udp) {
  pollfd p{udp.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no datagram arrived";
}

struct QueueCase {
  std::size_t bound;
  int sent;
  std::size_t handed_on;
  std::uint64_t dropped;
};

class QuicUdpQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QuicUdpQueueTest, KeepsTheFirstDatagramsAndCountsTheRest) {
  const QueueCase c = GetParam();
  auto udp = QuicUdpEndpoint::Bind("127.0.0.1", std::nullopt);
  ASSERT_TRUE(udp) << udp.error().Text();
  (*udp)->BoundReceiveQueue(c.bound);
  PlainSender sender;
  for (int turn = 0; turn < 2; ++turn) {
    sender.Send((*udp)->Local(), c.sent);
    WaitQueued(**udp);
    std::vector<std::uint8_t> firsts;
    const std::size_t n = (*udp)->Receive(
        [&](std::span<std::uint8_t> d, const quic::UdpAddress&) { firsts.push_back(d[0]); });
    EXPECT_EQ(n, c.handed_on) << "turn " << turn;
    ASSERT_EQ(firsts.size(), c.handed_on);
    for (std::size_t i = 0; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], i) << "in arrival order";
    // Drops accumulate across turns, so after the second turn the count is twice the per-turn
    // figure.
    EXPECT_EQ((*udp)->QueueDrops(), c.dropped * (turn + 1)) << "turn " << turn;
  }
}

// With {64, 200, 64, 136}, 200 datagrams arrive, the first 64 are handed on and 136 are dropped
// per turn, giving 272 drops after two turns. With a bound of 0, 40 datagrams fit within the four
// unbounded rounds of 16 messages.
INSTANTIATE_TEST_SUITE_P(Bounds, QuicUdpQueueTest,
                         ::testing::Values(QueueCase{4, 10, 4, 6}, QueueCase{16, 10, 10, 0},
                                           QueueCase{0, 40, 40, 0}, QueueCase{64, 200, 64, 136}));

}  // namespace
}  // namespace testnode
