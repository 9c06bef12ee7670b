#include "tools/testnode/quic_udp.h"

#include <gtest/gtest.h>

#include <chrono>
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
    auto all_arrived = [&] {
      for (int r = 0; r < 2; ++r) {
        receivers[r]->Receive([&](std::span<std::uint8_t> d, const quic::UdpAddress& from) {
          got[r].push_back({std::vector<std::uint8_t>(d.begin(), d.end()), from.Port()});
        });
      }
      return got[0].size() + got[1].size() >= c.out.size();
    };
    ASSERT_TRUE(testing_fixtures::WaitFor(all_arrived, 10s));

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
    EXPECT_EQ(next[0], got[0].size());
    EXPECT_EQ(next[1], got[1].size());
  }
}

}  // namespace
}  // namespace testnode
