/*
 * Tests QuicSpeedTest against FakeQuicProbes. Each node's behaviour is set by its port, and the
 * tests check the JSON reports, the order of events, the dial options, the recorded closes and the
 * count of open connections.
 */
#include "units/node_speed/quic_speed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../testing/fake_quic.h"
#include "units/common/common.h"
#include "units/testing/recording_listener.h"

namespace tunnelcore::units::node_speed {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Event = fakes::RecordingListener::Event;

std::string Addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(QuicSpeedTest, EmptyListAtOnceWithoutEvents) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  auto results = QuicSpeedTest({}, probes);
  ASSERT_TRUE(results);
  EXPECT_EQ(ReportsToJSON(results), "[]");
  EXPECT_TRUE(events.Events().empty());
  EXPECT_TRUE(probes.Dials().empty());
}

// The 0.0 sample is dropped. The mean of 30 and 40.2469 is 35.12345, which rounds to 35.1235. The
// server name is the host part of the address, and Open() back at 0 shows the connection was
// closed.
TEST(QuicSpeedTest, AnsweredEchoReportsTheMeanOfTheRttSamples) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  probes.nodes[7001] = {.rtt_samples_s = {0.030, 0.0402469, 0.0}};
  ::testing::internal::CaptureStdout();
  auto results = QuicSpeedTest({NodeInfo{.Param = "p1", .WsUrl = Addr(7001)}}, probes);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(results);
  EXPECT_EQ(ReportsToJSON(results),
            R"([{"ws_url":"127.0.0.1:7001","param":"p1","avg_rtt_ms":35.1235,"error":""}])");
  EXPECT_THAT(out, HasSubstr("resp: TestEchoMessage, time: "));
  EXPECT_THAT(events.Events(), ElementsAre(Event{"node_speed_event", (*results)[0].String()}));

  const auto dials = probes.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].server_name, "127.0.0.1");
  EXPECT_THAT(dials[0].alpn, ElementsAre("h3", "h2", "http/1.1"));
  EXPECT_EQ(dials[0].key, DefaultObfuscationKey);
  EXPECT_EQ(dials[0].handshake_timeout, std::chrono::seconds(10));
  EXPECT_THAT(probes.closes(), ElementsAre("0 bye"));
  EXPECT_EQ(probes.Open(), 0);
}

// A closed socket makes ReadFrom fail with kClosed rather than wait out the 5 s deadline. This
// holds both for the answering node and for the node whose dial failed.
TEST(QuicSpeedTest, TheSocketOfEachConnectionIsClosedAfterIt) {
  fakes::FakeQuicProbes probes;
  probes.nodes[7002] = {.rtt_samples_s = {0.01}};
  probes.nodes[7003] = {.dial_error = Error("handshake refused")};
  ASSERT_TRUE(QuicSpeedTest({{"a", Addr(7002)}, {"b", Addr(7003)}}, probes));
  const auto dials = probes.Dials();
  ASSERT_EQ(dials.size(), 2u);
  for (const auto& d : dials) {
    std::byte buf[8];
    quic::UdpAddress from;
    d.socket->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    auto read = d.socket->ReadFrom(buf, from);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(Error::Kind::kClosed)) << read.error().Text();
  }
}

// The server closes the stream, so the echo read sees EOF, which is logged at debug level. The
// single 0.012 s sample still gives 12 with no error.
TEST(QuicSpeedTest, StreamClosedWithoutAnswerKeepsTheRttAverage) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  probes.nodes[7004] = {.echo = fakes::FakeNode::Echo::kCloseWithoutAnswer,
                        .rtt_samples_s = {0.012}};
  auto results = QuicSpeedTest({{"p", Addr(7004)}}, probes);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].AvgRttMs, 12);
  EXPECT_EQ((*results)[0].Error, "");
  EXPECT_THAT(
      events.Events(),
      ElementsAre(Event{"units_debug", "Failed to send EchoMessage : EOF"},
                  Event{"node_speed_event",
                        R"({"ws_url":"127.0.0.1:7004","param":"p","avg_rtt_ms":12,"error":""})"}));
}

// With no samples the echo time is used. It is at least the 42 ms answer delay, whole, and printed
// in the debug text with six decimals.
TEST(QuicSpeedTest, WithoutSamplesTheEchoTimeIsTheResult) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  probes.nodes[7005] = {.answer_delay = std::chrono::milliseconds(42)};
  auto results = QuicSpeedTest({{"p", Addr(7005)}}, probes);
  ASSERT_TRUE(results);
  const double ms = (*results)[0].AvgRttMs;
  EXPECT_GE(ms, 42);
  EXPECT_EQ(ms, static_cast<double>(static_cast<std::int64_t>(ms)));  // whole milliseconds
  const auto debug = events.Of("units_debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], fmt::format("avgRtt = 0 msgRtt = {}.000000", static_cast<std::int64_t>(ms)));
}

// A dial failure gives the error event first, then a result with time 0 and the error text. A
// failure to open a stream still closes the connection.
TEST(QuicSpeedTest, FailedNodesReportTheirErrorBeforeTheirResult) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  probes.nodes[7006] = {.dial_error =
                            Error("tls: certificate is valid for other.test, not 127.0.0.1")};
  probes.nodes[7007] = {.stream_error = Error("timeout: no recent network activity")};
  auto results = QuicSpeedTest({{"a", Addr(7006)}}, probes);
  ASSERT_TRUE(results);
  EXPECT_THAT(
      events.Events(),
      ElementsAre(Event{"units_error",
                        "Speed test failed[127.0.0.1:7006] err:tls: certificate is valid for "
                        "other.test, not 127.0.0.1"},
                  Event{"node_speed_event",
                        R"({"ws_url":"127.0.0.1:7006","param":"a","avg_rtt_ms":0,)"
                        R"("error":"tls: certificate is valid for other.test, not 127.0.0.1"})"}));

  results = QuicSpeedTest({{"b", Addr(7007)}}, probes);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Error, "timeout: no recent network activity");
  EXPECT_THAT(probes.closes(), ElementsAre("0 bye"));  // the connection is closed all the same
  EXPECT_EQ(probes.Open(), 0);
}

TEST(QuicSpeedTest, UnresolvableAddressFailsWithoutADial) {
  fakes::FakeQuicProbes probes;
  // The unparsable port fails before any dial, and the failure lands in the result's error field.
  auto results = QuicSpeedTest({{"a", "127.0.0.1:notaport"}}, probes);
  ASSERT_TRUE(results);
  EXPECT_FALSE((*results)[0].Error.empty());
  EXPECT_TRUE(probes.Dials().empty());
}

// Delays of 140 ms down to 20 ms make later nodes finish first. Node i's sample of 0.001 * (i + 1)
// s makes its result i + 1 ms, which checks that each result stays in its slot. MaxOpen shows the
// pool keeps at most five connections open, yet more than one at a time.
TEST(QuicSpeedTest, SevenNodesAtMostFiveAtOnceResultsInInputOrder) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  std::vector<NodeInfo> nodes;
  for (std::uint16_t i = 0; i < 7; ++i) {
    // Earlier nodes answer later, so they finish out of order.
    probes.nodes[7100 + i] = {.answer_delay = std::chrono::milliseconds(20 * (7 - i)),
                              .rtt_samples_s = {0.001 * (i + 1)}};
    nodes.push_back({std::to_string(i), Addr(7100 + i)});
  }
  auto results = QuicSpeedTest(nodes, probes);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*results)[i].Param, std::to_string(i));
    EXPECT_EQ((*results)[i].AvgRttMs, static_cast<double>(i + 1));
  }
  EXPECT_LE(probes.MaxOpen(), 5);
  EXPECT_GE(probes.MaxOpen(), 2);
  EXPECT_EQ(events.Of("node_speed_event").size(), 7u);
}

// The echo read deadline bounds a node that never answers. Its single 0.02 s sample still gives
// 20.
TEST(QuicSpeedTest, SilentNodeIsBoundedAndStillReported) {
  fakes::RecordingListener events;
  fakes::FakeQuicProbes probes;
  probes.nodes[7200] = {.echo = fakes::FakeNode::Echo::kSilent, .rtt_samples_s = {0.02}};
  const auto start = Clock::now();
  auto results = QuicSpeedTest({{"s", Addr(7200)}}, probes);
  EXPECT_LT(Clock::now() - start, kEchoReadLimit + std::chrono::seconds(3));
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].AvgRttMs, 20);
  const auto debug = events.Of("units_debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], HasSubstr("Failed to send EchoMessage : "));
}

}  // namespace
}  // namespace tunnelcore::units::node_speed
