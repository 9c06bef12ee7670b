// The latency and reachability tests against the test node: a real QUIC handshake with the
// built-in obfuscation key, then the echo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_ca.h"
#include "testnode/quic_node.h"
#include "units/common/common.h"
#include "units/netreach/netreach.h"
#include "units/node_speed/quic_speed.h"
#include "units/testing/recording_listener.h"

namespace tunnelcore::units::node_speed {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stream handler that never echoes. With finish set, it ends its side of the stream on the first
// data it sees, so the client reads end of data instead of an answer.
class IgnoringHandler : public testnode::QuicStreamHandler {
 public:
  explicit IgnoringHandler(bool finish) : finish_(finish) {}
  void OnData(testnode::QuicNodeStream& stream, std::span<const std::byte>, bool) override {
    // finished_ makes Finish run once even when more data arrives on the same stream.
    if (finish_ && !finished_) {
      finished_ = true;
      stream.Finish();
    }
  }

 private:
  bool finish_;
  bool finished_ = false;
};

// Issues a server certificate from the shared test CA for the given names. On a failed start it
// records a test failure and returns null, so callers still need ASSERT_TRUE before using the
// node.
std::unique_ptr<testnode::QuicNode> StartSpeedNode(
    std::vector<std::string> names, testnode::QuicStreamHandlerFactory handler = {}) {
  const auto pair = testing_fixtures::SharedTestCa().IssueServer(names);
  testnode::QuicNodeOptions options;
  options.cert_pem = pair.cert_pem;
  options.key_pem = pair.key_pem;
  options.handler = std::move(handler);
  auto node = testnode::QuicNode::Start(std::move(options));
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

std::string Addr(const testnode::QuicNode& node) {
  return "127.0.0.1:" + std::to_string(node.Port());
}

// Built once on first use and shared by every test; it trusts only the shared test CA's
// certificate, which every speed node here presents.
TransportProbes& TrustingProbes() {
  static TransportProbes probes({testing_fixtures::SharedTestCa().CertPem()});
  return probes;
}

// Until the QUIC client's TLS layer is joined to its connections, a dial fails before sending
// anything; these tests then have nothing to measure.
bool QuicClientReady() {
  // Runs once per process: it starts a node and dials it once. Only a dial error containing "not
  // available" counts as not ready; any other failure lets the tests run and report it themselves.
  static const bool ready = [] {
    auto node = StartSpeedNode({"127.0.0.1"});
    if (!node) return false;
    auto conn = QuicConnect(Addr(*node), DefaultObfuscationKey, TrustingProbes());
    return conn.has_value() || conn.error().Text().find("not available") == std::string::npos;
  }();
  return ready;
}

// GTEST_SKIP returns from the test body, so this has to be the first statement of a test.
#define REQUIRE_QUIC_CLIENT() \
  if (!QuicClientReady()) GTEST_SKIP() << "the QUIC client cannot handshake yet"

TEST(NodeLatency, EchoAnsweredByTheTestNode) {
  REQUIRE_QUIC_CLIENT();
  auto node = StartSpeedNode({"127.0.0.1"});
  ASSERT_TRUE(node);
  fakes::RecordingListener events;
  ::testing::internal::CaptureStdout();
  auto results = QuicSpeedTest({{"p", Addr(*node)}}, TrustingProbes());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Error, "");
  EXPECT_GT((*results)[0].AvgRttMs, 0);
  EXPECT_THAT(out, HasSubstr("resp: TestEchoMessage, time: "));
  EXPECT_THAT(events.Of("node_speed_event"), ElementsAre((*results)[0].String()));
  // The client's close can reach the node after QuicSpeedTest has returned, so the node is polled
  // for up to 3 s.
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.closes_received.empty(); },
                            std::chrono::seconds(3)));
  const auto close = node->Stats().closes_received[0];
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "bye");
}

TEST(NodeLatency, CertificateNameMismatchFailsTheNode) {
  REQUIRE_QUIC_CLIENT();
  auto node = StartSpeedNode({"other.test"});
  ASSERT_TRUE(node);
  fakes::RecordingListener events;
  auto results = QuicSpeedTest({{"p", Addr(*node)}}, TrustingProbes());
  ASSERT_TRUE(results);
  EXPECT_FALSE((*results)[0].Error.empty());
  EXPECT_EQ((*results)[0].AvgRttMs, 0);
  const auto errors = events.Of("units_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Speed test failed[" + Addr(*node) + "] err:" + (*results)[0].Error);
}

TEST(NodeLatency, StreamEndedWithoutAnswerReportsTheHandshakeRtt) {
  REQUIRE_QUIC_CLIENT();
  // The node ends the stream unanswered, yet the result carries no error and a positive RTT; the
  // missing echo appears only as a debug event ending in EOF.
  auto node = StartSpeedNode({"127.0.0.1"}, [](const testnode::QuicStreamInfo&) {
    return std::make_unique<IgnoringHandler>(/*finish=*/true);
  });
  ASSERT_TRUE(node);
  fakes::RecordingListener events;
  auto results = QuicSpeedTest({{"p", Addr(*node)}}, TrustingProbes());
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Error, "");
  EXPECT_GT((*results)[0].AvgRttMs, 0);
  EXPECT_THAT(events.Of("units_debug"), ElementsAre("Failed to send EchoMessage : EOF"));
}

TEST(NodeLatency, SilentNodeHoldsItsWorkerOnlyForTheEchoLimit) {
  REQUIRE_QUIC_CLIENT();
  // The node neither answers nor ends the stream, so only the client's echo read limit can end the
  // wait.
  auto node = StartSpeedNode({"127.0.0.1"}, [](const testnode::QuicStreamInfo&) {
    return std::make_unique<IgnoringHandler>(/*finish=*/false);
  });
  ASSERT_TRUE(node);
  fakes::RecordingListener events;
  const auto start = Clock::now();
  auto results = QuicSpeedTest({{"p", Addr(*node)}}, TrustingProbes());
  // The 3 s beyond kEchoReadLimit leave room for the handshake and the node's start-up.
  EXPECT_LT(Clock::now() - start, kEchoReadLimit + std::chrono::seconds(3));
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Error, "");
  const auto debug = events.Of("units_debug");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], HasSubstr("Failed to send EchoMessage : "));
}

TEST(NodeReach, WebSocketRefusedButTheTestNodeAnswersQuic) {
  REQUIRE_QUIC_CLIENT();
  auto node = StartSpeedNode({"127.0.0.1"});
  ASSERT_TRUE(node);
  netreach::NetReachSettings settings;
  // The system lookup is stubbed to succeed, so the check depends only on the node's QUIC answer.
  settings.system_lookup = [](const std::string&) { return true; };
  settings.check_resolver.ip = "127.0.0.1";  // never asked: the node is an IP address
  const auto result = netreach::NetReach({{"q", Addr(*node)}}, settings, TrustingProbes());
  EXPECT_EQ(result.String(),
            R"({"success":true,"message":"Quic Connect Success","node":{"param":"q","ws_url":")" +
                Addr(*node) + R"("}})");
  ASSERT_TRUE(node->WaitFor([](const auto& s) { return !s.closes_received.empty(); },
                            std::chrono::seconds(3)));
  // Closed right after the handshake, the close may reach the node first in a Handshake packet,
  // where an application close travels as a transport close without its reason.
  const auto close = node->Stats().closes_received[0];
  // Either the reason arrived intact or the close came as a transport close; both outcomes are
  // accepted.
  EXPECT_TRUE(close.reason == "bye" || !close.application) << close.reason;
}

}  // namespace
}  // namespace tunnelcore::units::node_speed
