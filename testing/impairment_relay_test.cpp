#include "testing/impairment_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "testing/wait_for.h"

namespace testing_fixtures {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 for the two ends of the relayed path.
class Endpoint {
 public:
  Endpoint() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  void SendTo(std::uint16_t port, const std::vector<unsigned char>& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<unsigned char> ReceiveFrom(std::uint16_t& port) {
    std::vector<unsigned char> b(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    b.resize(static_cast<std::size_t>(n));
    port = ntohs(a.sin_port);
    return b;
  }
  // At least `count` datagrams, or what came before `limit` ran out.
  std::vector<std::vector<unsigned char>> ReceiveAtLeast(std::size_t count,
                                                         std::chrono::milliseconds limit) {
    std::vector<std::vector<unsigned char>> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      got.push_back(ReceiveWaiting());
    }
    return got;
  }
  // Everything that arrives until `quiet_ms` pass without a datagram.
  std::vector<std::vector<unsigned char>> Drain(int quiet_ms = 150) {
    std::vector<std::vector<unsigned char>> got;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, quiet_ms) > 0) got.push_back(ReceiveWaiting());
    return got;
  }

 private:
  // The datagram poll said is waiting.
  std::vector<unsigned char> ReceiveWaiting() {
    std::vector<unsigned char> b(2048);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

  int fd_;
  std::uint16_t port_;
};

std::vector<unsigned char> Numbered(int i) {
  std::vector<unsigned char> b(100, static_cast<unsigned char>(i));
  b[0] = static_cast<unsigned char>(i >> 8);
  return b;
}

// Whether the relay took in all `sent` datagrams and handed on or dropped every copy of them.
bool Settled(const RelayCounters& c, std::uint64_t sent) {
  return c.received == sent &&
         c.delivered + c.dropped_loss + c.dropped_too_large + c.dropped_queue ==
             c.received + c.duplicated;
}

// Waits for the relay to take in and pass on each datagram, then for each copy to arrive, so
// that a loaded machine only makes the test slower: the limits bound a failing run alone.
std::vector<std::vector<unsigned char>> RelayThrough(const Impairment& imp, std::uint64_t seed,
                                                     int count, RelayCounters* counters = nullptr) {
  Endpoint client, server;
  ImpairmentRelay relay(server.Port(), seed);
  relay.Set(ImpairmentRelay::Direction::kToServer, imp);
  for (int i = 0; i < count; ++i) {
    client.SendTo(relay.Port(), Numbered(i));
    // Paced a little so that no socket buffer on the way overflows whatever its size.
    if (i % 50 == 49) usleep(2000);
  }
  const auto sent = static_cast<std::uint64_t>(count);
  RelayCounters c;
  const bool settled = WaitFor(
      [&] {
        c = relay.Counters(ImpairmentRelay::Direction::kToServer);
        return Settled(c, sent);
      },
      30s);
  EXPECT_TRUE(settled) << "the relay took in " << c.received << " of " << sent
                       << " datagrams and handed on " << c.delivered << " copies";
  auto got = server.ReceiveAtLeast(c.delivered, 30s);
  EXPECT_EQ(got.size(), c.delivered) << "datagrams the relay handed on that arrived";
  // Nothing beyond what the relay counted.
  for (auto& extra : server.Drain(50)) got.push_back(std::move(extra));
  if (counters) *counters = c;
  return got;
}

TEST(ImpairmentRelay, CleanPathDeliversBothWays) {
  Endpoint client, server;
  ImpairmentRelay relay(server.Port(), 1);
  client.SendTo(relay.Port(), {1, 2, 3});
  std::uint16_t relay_side = 0;
  auto up = server.ReceiveFrom(relay_side);
  EXPECT_EQ(up, (std::vector<unsigned char>{1, 2, 3}));
  // The relay learned the client from its first datagram and hands answers back to it.
  server.SendTo(relay_side, {4, 5});
  auto down = client.ReceiveAtLeast(1, 30s);
  for (auto& extra : client.Drain(50)) down.push_back(std::move(extra));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], (std::vector<unsigned char>{4, 5}));
}

TEST(ImpairmentRelay, LossIsSeededAndRoughlyTheShareAsked) {
  Impairment imp;
  imp.loss = 0.2;
  RelayCounters c1, c2;
  auto a = RelayThrough(imp, 42, 500, &c1);
  auto b = RelayThrough(imp, 42, 500, &c2);
  EXPECT_EQ(a, b);  // same seed, same datagrams: the same ones are lost
  EXPECT_EQ(c1.dropped_loss, c2.dropped_loss);
  EXPECT_GT(c1.dropped_loss, 60u);
  EXPECT_LT(c1.dropped_loss, 140u);
  EXPECT_EQ(a.size(), 500u - c1.dropped_loss);
}

TEST(ImpairmentRelay, DuplicationCorruptionAndReordering) {
  Impairment imp;
  imp.duplicate = 0.1;
  imp.corrupt = 0.1;
  imp.reorder = 0.2;
  imp.reorder_extra = std::chrono::microseconds(20000);
  RelayCounters c;
  auto got = RelayThrough(imp, 7, 300, &c);
  EXPECT_EQ(got.size(), 300u + c.duplicated);
  std::size_t damaged = 0;
  bool out_of_order = false;
  int last = -1;
  for (const auto& d : got) {
    int id = (d[0] << 8) | d[1];
    if (d != Numbered(id)) ++damaged;
    if (id < last) out_of_order = true;
    last = id;
  }
  EXPECT_GT(c.corrupted, 0u);
  EXPECT_GE(damaged, c.corrupted / 2);  // a flip in byte 0 or 1 renumbers the datagram
  EXPECT_TRUE(out_of_order);
}

TEST(ImpairmentRelay, RateLimitDropsBeyondTheQueueAndBlackholeDropsAll) {
  Impairment imp;
  imp.rate_bits_per_second = 8'000'000;  // 1 MB/s: 100 bytes take 100 us
  imp.queue_bytes = 2000;
  RelayCounters c;
  auto got = RelayThrough(imp, 3, 200, &c);
  EXPECT_GT(c.dropped_queue, 0u);
  EXPECT_EQ(got.size(), 200u - c.dropped_queue);

  Impairment hole;
  hole.blackhole = true;
  EXPECT_TRUE(RelayThrough(hole, 3, 20).empty());
}

TEST(ImpairmentRelay, DatagramsAboveTheMaximumSizeAreDropped) {
  Endpoint client, server;
  ImpairmentRelay relay(server.Port(), 1);
  Impairment imp;
  imp.max_datagram = 1300;
  relay.Set(ImpairmentRelay::Direction::kToServer, imp);
  for (std::size_t size : {1300u, 1301u, 100u, 1452u}) {
    client.SendTo(relay.Port(), std::vector<unsigned char>(size, 1));
  }
  auto got = server.ReceiveAtLeast(2, 30s);
  for (auto& extra : server.Drain(50)) got.push_back(std::move(extra));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 1300u);
  EXPECT_EQ(got[1].size(), 100u);
  EXPECT_EQ(relay.Counters(ImpairmentRelay::Direction::kToServer).dropped_too_large, 2u);
}

TEST(ImpairmentRelay, DelayHoldsDatagramsBack) {
  Endpoint client, server;
  ImpairmentRelay relay(server.Port(), 1);
  Impairment imp;
  imp.delay = std::chrono::milliseconds(80);
  relay.Set(ImpairmentRelay::Direction::kToServer, imp);
  client.SendTo(relay.Port(), {9});
  EXPECT_TRUE(server.Drain(30).empty());
  EXPECT_EQ(server.ReceiveAtLeast(1, 30s).size(), 1u);
}

}  // namespace
}  // namespace testing_fixtures
