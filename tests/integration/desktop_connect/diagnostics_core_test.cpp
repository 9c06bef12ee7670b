// The diagnostics commands through the core's C functions against the test node, before any
// connect, with the core's reachability settings pointed at loopback.
#include <nlohmann/json.hpp>

#include "cbridge/units_bridge.h"
#include "commands/diagnostics_commands.h"
#include "connect_harness.h"
#include "testing/test_ca.h"
#include "testnode/quic_node.h"
#include "units/testing/loopback_servers.h"

namespace desktop::connect_testing {
namespace {

// Issues a certificate from the shared test CA for both loopback names and starts a test node with
// it; on failure it records a non-fatal failure with the error text and returns nullptr, so each
// caller's ASSERT_TRUE(node) ends the test.
std::unique_ptr<testnode::QuicNode> StartEchoNode() {
  const auto pair = testing_fixtures::SharedTestCa().IssueServer({"127.0.0.1", "localhost"});
  testnode::QuicNodeOptions options;
  options.cert_pem = pair.cert_pem;
  options.key_pem = pair.key_pem;
  auto node = testnode::QuicNode::Start(std::move(options));
  EXPECT_TRUE(node) << node.error().Text();
  return node ? std::move(*node) : nullptr;
}

// Each test runs with the core's diagnostics settings swapped for loopback ones, and TearDown
// swaps the earlier settings back.
class DiagnosticsCoreTest : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    tunnelcore::cbridge::DiagnosticsSettings settings;
    // The node's certificate comes from the shared test CA, so the core must trust that CA for the
    // live node to verify.
    settings.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
    // The lambda reports success for every name without doing a lookup.
    settings.reach.system_lookup = [](const std::string&) { return true; };
    settings.reach.check_host = "127.0.0.1:1";
    settings.reach.check_resolver = {.ip = "127.0.0.1",
                                     .port = dns_.Port(),
                                     .timeout = std::chrono::milliseconds(500),
                                     .tries = 2};
    // The returned settings are kept so TearDown can restore them; without that, the loopback
    // settings would stay in force for later tests in the same process.
    previous_ = tunnelcore::cbridge::ReplaceDiagnosticsSettings(std::move(settings));
  }
  void TearDown() override {
    tunnelcore::cbridge::ReplaceDiagnosticsSettings(previous_);
    ConnectFixture::TearDown();
  }
  tunnelcore::units::fakes::FakeDnsServer dns_{{"node.test"}};
  tunnelcore::cbridge::DiagnosticsSettings previous_;
};

TEST_F(DiagnosticsCoreTest, NodeSpeedTestBeforeAnyConnect) {
  ASSERT_FALSE(*INIT_CALLED.Lock());
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  const std::string live = "127.0.0.1:" + std::to_string(node->Port());
  const std::string dead = "127.0.0.1:" + std::to_string(DeadPort("quic"));
  const std::string input =
      R"([{"param":"a","ws_url":")" + live + R"("},{"param":"b","ws_url":")" + dead + R"("}])";
  // The input lists one reachable node, "a", and one at a port from DeadPort, "b".
  auto answer = node_speed_test(input);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer is the core's JSON as text; every node's result came as an event before it.
  const auto results = nlohmann::json::parse(answer->get<std::string>());
  ASSERT_EQ(results.size(), 2u);
  std::vector<std::string> per_node;
  // Each per-node result is a "units-event" payload; substr(19) strips the 19-character prefix
  // "[node_speed_event] ".
  for (const auto& p : Payloads("units-event")) {
    if (p.starts_with("[node_speed_event] ")) per_node.push_back(p.substr(19));
  }
  ASSERT_EQ(per_node.size(), 2u);
  // The final results are matched as parsed JSON against the events, and order is ignored, so the
  // core may finish the nodes in any order.
  for (const auto& r : results) {
    EXPECT_NE(std::find_if(per_node.begin(), per_node.end(),
                           [&](const std::string& e) { return nlohmann::json::parse(e) == r; }),
              per_node.end())
        << r.dump();
  }
  const auto messages = log_.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "初始化 Units 事件回调函数...");
  EXPECT_EQ(messages[1], "Units 事件回调函数初始化完成");
  EXPECT_EQ(messages[2], "NodeSpeedTest 接收到的 JSON 字符串: " + input);
  // The result line has no fixed position in the log, so it is searched for rather than indexed.
  EXPECT_TRUE(Has(messages, "NodeSpeedTest 返回结果: " + answer->get<std::string>()));
  EXPECT_FALSE(*INIT_CALLED.Lock());

  // The second command registers nothing; odd inputs get the core's own answers.
  const std::size_t before = log_.Messages().size();
  auto parse_error = node_speed_test("{\"not\":\"an array\"}");
  ASSERT_TRUE(parse_error.has_value());
  EXPECT_FALSE(parse_error->get<std::string>().empty());
  // An object instead of an array still gets a value, but the text is not a result array.
  EXPECT_FALSE(parse_error->get<std::string>().starts_with("["));
  EXPECT_EQ(node_speed_test("[]").value(), "[]");
  // The three-byte string holds a NUL at index 1, so building the C string fails and the error
  // names position 1.
  EXPECT_EQ(node_speed_test(std::string("[\0]", 3)).error(),
            "CString 创建失败: nul byte found in provided data at position: 1");
  const auto later = log_.Messages();
  for (auto at = later.begin() + static_cast<std::ptrdiff_t>(before); at != later.end(); ++at)
    EXPECT_FALSE(at->starts_with("初始化 Units")) << *at;
}

TEST_F(DiagnosticsCoreTest, NetReachTestAgainstALoopbackHostAndResolver) {
  auto node = StartEchoNode();
  ASSERT_TRUE(node);
  // The name is looked up at the given resolver and answered, but nothing serves it; the
  // address is the node.
  const std::string host = "127.0.0.1:" + std::to_string(node->Port());
  // "n" names node.test, which the fake resolver answers but nothing serves at port 1; "q" is the
  // live node.
  auto answer = net_reach_test(R"([{"param":"n","ws_url":"node.test:1"},{"param":"q","ws_url":")" +
                               host + R"("}])");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string expected =
      R"({"success":true,"message":"Quic Connect Success","node":{"param":"q","ws_url":")" + host +
      R"("}})";
  // The answer is the single success entry, not an array of all results.
  EXPECT_EQ(answer->get<std::string>(), expected);
  // The events come in input order: the failure for "n", then the success for "q", which is
  // byte-identical to the answer.
  EXPECT_EQ(
      Payloads("units-event"),
      (std::vector<std::string>{
          R"([node_net_reach_event] {"success":false,"message":"Wss/Quic Connect Failed","node":{"param":"n","ws_url":"node.test:1"}})",
          "[node_net_reach_event] " + expected}));
  // At least one query reached the fake resolver, so node.test was asked at the configured
  // resolver.
  EXPECT_GT(dns_.Queries(), 0);
}

}  // namespace
}  // namespace desktop::connect_testing
