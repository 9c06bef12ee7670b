// Our client against the test node through the impairment relay: loss, corruption, reordering,
// duplication and a path that goes dark.
#include <gtest/gtest.h>

#include <thread>

#include "quic/connection.h"
#include "testing/impairment_relay.h"
#include "testing/test_ca.h"
#include "testnode/quic_node.h"

namespace quic {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// 2 << 20 is 2 MiB under AddressSanitizer or ThreadSanitizer.
constexpr std::size_t kTransferBytes = std::size_t{2} << 20;  // sanitizers are slow
#else
// 6 << 20 is 6 MiB otherwise.
constexpr std::size_t kTransferBytes = std::size_t{6} << 20;
#endif

using namespace std::chrono_literals;
using base::Context;
using testing_fixtures::Impairment;
using testing_fixtures::ImpairmentRelay;
using ImpairedDirection = testing_fixtures::ImpairmentRelay::Direction;

std::unique_ptr<testnode::QuicNode> StartNode() {
  auto pair = testing_fixtures::SharedTestCa().IssueLocalhost();
  testnode::QuicNodeOptions o;
  o.cert_pem = pair.cert_pem;
  o.key_pem = pair.key_pem;
  o.obfuscation_key = std::nullopt;
  auto n = testnode::QuicNode::Start(std::move(o));
  EXPECT_TRUE(n) << n.error().Text();
  return n ? std::move(*n) : nullptr;
}

Options ClientOptions() {
  Options o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.extra_trust_anchor_pems = {testing_fixtures::SharedTestCa().CertPem()};
  o.handshake_timeout = 10s;
  return o;
}

// Clients dial the relay, never the node directly; the dereference relies on FromIpPort accepting
// the literal loopback address.
UdpAddress RelayAddress(const ImpairmentRelay& relay) {
  return *UdpAddress::FromIpPort("127.0.0.1", relay.Port());
}

// The byte depends on the absolute offset, so lost, duplicated or misplaced data shows up as a
// mismatch; for example, offset 10 gives 310 % 251 = 59.
std::byte Pattern(std::size_t at) { return static_cast<std::byte>(at * 31 % 251); }

// Sends total bytes through the node's echo and reads them back; returns "" when every byte came
// back in order, else what went wrong.
std::string EchoTransfer(Connection& c, std::size_t total) {
  // This 10 s bound covers only opening the stream; the transfer itself gets 60 s read and write
  // deadlines.
  auto ctx = Context::WithTimeout(Context::Background(), 10s);
  auto opened = c.OpenStreamSync(ctx);
  if (!opened) return "open: " + opened.error().Text();
  std::shared_ptr<Stream> s = *opened;
  s->SetReadDeadline(base::Clock::now() + 60s);
  s->SetWriteDeadline(base::Clock::now() + 60s);
  std::string write_error;
  // The writer runs alongside the reader, so echoed bytes are drained while sending continues;
  // writing everything before reading could stall once flow-control windows fill.
  std::thread writer([&] {
    std::vector<std::byte> chunk(32 * 1024);
    for (std::size_t off = 0; off < total; off += chunk.size()) {
      // The last chunk is shortened; for 20'000 bytes there is one chunk of 20'000.
      std::size_t n = std::min(chunk.size(), total - off);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = Pattern(off + i);
      if (auto r = base::WriteAll(*s, std::span(chunk).first(n)); !r) {
        write_error = "write: " + r.error().Text();
        return;
      }
    }
    (void)s->CloseWrite();
  });
  std::string result;
  std::size_t got = 0;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = s->Read(buf);
    // Each byte is checked against the pattern at its absolute offset got + i. Checking stops
    // after the first mismatch, but reading continues so the writer is not left blocked.
    for (std::size_t i = 0; i < r.count && result.empty(); ++i) {
      if (buf[i] != Pattern(got + i)) result = "byte " + std::to_string(got + i) + " differs";
    }
    got += r.count;
    if (!r.ok()) {
      // End-of-data is the normal finish; any other read error replaces the result.
      if (!r.error->IsEndOfData()) result = "read: " + r.error->Text();
      break;
    }
  }
  writer.join();
  if (!write_error.empty()) return write_error;
  // A short count is reported only when nothing else went wrong.
  if (result.empty() && got != total) {
    result = "got " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
  }
  return result;
}

struct PathCase {
  const char* name;
  Impairment path;
  // The relay counter that shows the impairment was applied, in both directions unless only
  // our side is sure to meet it.
  std::uint64_t testing_fixtures::RelayCounters::*applied;
  bool both_ways = true;
};

// Starts from a default Impairment and applies one setter; the captureless lambdas in the table
// convert to this function pointer.
Impairment With(void (*set)(Impairment&)) {
  Impairment i;
  set(i);
  return i;
}

class ImpairedPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ImpairedPathTest, EchoArrivesByteExact) {
  const PathCase& pc = GetParam();
  auto node = StartNode();
  ASSERT_TRUE(node);
  // The relay forwards to the node with seed 12.
  ImpairmentRelay relay(node->Port(), 12);
  relay.SetBoth(pc.path);
  auto c = Dial(RelayAddress(relay), ClientOptions(), Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(EchoTransfer(**c, kTransferBytes), "");
  // The connection must still be alive after the transfer.
  EXPECT_FALSE((*c)->Done().Fired()) << (*c)->Err()->Text();
  // The selected counter must be above zero, or the impairment never touched a packet and the pass
  // would prove nothing.
  EXPECT_GT(relay.Counters(ImpairedDirection::kToServer).*pc.applied, 0u);
  if (pc.both_ways) {
    EXPECT_GT(relay.Counters(ImpairedDirection::kToClient).*pc.applied, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ImpairedPathTest,
    ::testing::Values(PathCase{"Loss2Percent", With([](Impairment& i) { i.loss = 0.02; }),
                               &testing_fixtures::RelayCounters::dropped_loss},
                      PathCase{"Corrupt2Percent", With([](Impairment& i) { i.corrupt = 0.02; }),
                               &testing_fixtures::RelayCounters::corrupted},
                      PathCase{"Reorder5PercentBy2ms", With([](Impairment& i) {
                                 // 5% of datagrams are held an extra 2 ms on top of a 1 ms delay
                                 // for all of them.
                                 i.reorder = 0.05;
                                 i.reorder_extra = 2ms;
                                 i.delay = 1ms;
                               }),
                               &testing_fixtures::RelayCounters::reordered},
                      PathCase{"Duplicate5Percent", With([](Impairment& i) { i.duplicate = 0.05; }),
                               &testing_fixtures::RelayCounters::duplicated},
                      // Our probes for larger datagrams are lost; we stay at 1200 bytes.
                      PathCase{"PathMtu1300", With([](Impairment& i) { i.max_datagram = 1300; }),
                               &testing_fixtures::RelayCounters::dropped_too_large, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each seed loses a different share of the handshake's few datagrams; the dials run side by
// side, each through a relay of its own, and each connection echoes as soon as it is up, so
// none waits idle for the slowest dial.
TEST(LossyHandshakeTest, CompletesWithinTheHandshakeTimeoutAt30PercentLoss) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  // Each seed drives its own relay.
  constexpr std::uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6};
  struct Outcome {
    std::unique_ptr<ImpairmentRelay> relay;
    std::string dial_error;
    std::string echo_error;
    std::chrono::steady_clock::duration took{};
    std::uint64_t dropped = 0;
  };
  // The vector is sized before any thread starts, and each thread writes only outcomes[i], so no
  // element moves or is shared.
  std::vector<Outcome> outcomes(std::size(kSeeds));
  const Options o = ClientOptions();
  std::vector<std::thread> dials;
  for (std::size_t i = 0; i < std::size(kSeeds); ++i) {
    outcomes[i].relay = std::make_unique<ImpairmentRelay>(node->Port(), kSeeds[i]);
    Impairment lossy;
    lossy.loss = 0.3;
    outcomes[i].relay->SetBoth(lossy);
    dials.emplace_back([&, i] {
      Outcome& out = outcomes[i];
      auto started = std::chrono::steady_clock::now();
      auto c = Dial(RelayAddress(*out.relay), o, Context::Background());
      out.took = std::chrono::steady_clock::now() - started;
      // Drops are summed over both directions as the dial ends, before the path is cleaned.
      out.dropped = out.relay->Counters(ImpairedDirection::kToServer).dropped_loss +
                    out.relay->Counters(ImpairedDirection::kToClient).dropped_loss;
      if (!c) {
        out.dial_error = c.error().Text();
        return;
      }
      // The connection works once the path is clean again.
      out.relay->SetBoth(Impairment{});
      out.echo_error = EchoTransfer(**c, 20'000);
    });
  }
  for (auto& t : dials) t.join();
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& out = outcomes[i];
    SCOPED_TRACE("seed " + std::to_string(kSeeds[i]));
    // The first failed dial ends the test.
    ASSERT_EQ(out.dial_error, "");
    EXPECT_LT(out.took, o.handshake_timeout);
    EXPECT_EQ(out.echo_error, "");
    dropped += out.dropped;
  }
  // Drops are checked over all seeds together, so a single seed may lose nothing.
  EXPECT_GT(dropped, 0u);
}

TEST(BlackholedPathTest, IdleTimeoutEndsTheConnectionAndItsStreamsWithATimeout) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  ImpairmentRelay relay(node->Port(), 7);
  Options o = ClientOptions();
  // Stream errors are expected after 1 s without network activity.
  o.idle_timeout = 1s;
  auto c = Dial(RelayAddress(relay), o, Context::Background());
  ASSERT_TRUE(c) << c.error().Text();
  Connection& conn = **c;
  // A clean echo shows the path worked before it goes dark.
  ASSERT_EQ(EchoTransfer(conn, 100'000), "");

  auto s = conn.OpenStreamSync(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  Impairment dark;
  dark.blackhole = true;
  relay.SetBoth(dark);
  // Data still to deliver keeps the sender probing into the dark path.
  std::vector<std::byte> data(64 * 1024, std::byte{1});
  ASSERT_TRUE(base::WriteAll(**s, data));

  auto started = std::chrono::steady_clock::now();
  std::array<std::byte, 16> buf;
  auto r = (*s)->Read(buf);  // blocks until the connection gives up
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->IsTimeout()) << r.error->Text();
  EXPECT_EQ(r.error->Text(), "timeout: no recent network activity");
  // The wait is bounded on both sides of the 1 s idle timeout.
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 5s);

  // Once the read has failed, the connection itself must finish within 1 s, and with a timeout.
  ASSERT_TRUE(conn.Done().WaitFor(1s));
  ASSERT_TRUE(conn.Err());
  EXPECT_TRUE(conn.Err()->IsTimeout()) << conn.Err()->Text();
  // Writing to the dead stream fails with a timeout, and its write side reports closed.
  auto w = (*s)->Write(data);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error->IsTimeout()) << w.error->Text();
  EXPECT_TRUE((*s)->WriteClosed().Fired());
  // Opening new streams fails with a timeout as well.
  auto again = conn.OpenStreamSync(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsTimeout()) << again.error().Text();
  // Only the dark path was configured to drop datagrams here, so these drops are counted under
  // dropped_loss.
  EXPECT_GT(relay.Counters(ImpairedDirection::kToServer).dropped_loss, 0u);
}

}  // namespace
}  // namespace quic
