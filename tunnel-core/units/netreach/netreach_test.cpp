/*
 * Tests the reachability check with fake DNS and TLS servers on loopback, a FakeQuicProbes and a
 * recording listener. NetReach first checks that the network works, through a check host and a
 * given resolver. It then walks the node list in order, trying WebSocket and then QUIC, and emits
 * one event per node tried until one answers. Each test checks the JSON result, the order of the
 * events, the URLs and dials the probes saw, and what the DNS check prints. Lower-level tests
 * cover LookupHost, isDNSWorking, isWssSuccess and the time limits on silent peers.
 */
#include "units/netreach/netreach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../testing/fake_quic.h"
#include "testing/test_ca.h"
#include "units/common/common.h"
#include "units/testing/loopback_servers.h"
#include "units/testing/recording_listener.h"

namespace tunnelcore::units::netreach {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ReachEvent = fakes::RecordingListener::Event;
using fakes::TlsTestServer;

// A closed loopback port: bound and released again.
std::uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port. Closing the listener right away leaves a port with
  // nothing behind it, so connects to it are refused.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  const std::uint16_t port = (*listener)->Port();
  (*listener)->Close();
  return port;
}

// The check host is a closed port, so its TLS check fails and system_resolves alone decides
// whether the network counts as working. The resolver is the fake DNS server, with 500 ms per try
// and two tries. The shared test CA is added as a root so that TlsTestServer certificates verify.
NetReachSettings Loopback(const fakes::FakeDnsServer& dns, bool system_resolves) {
  NetReachSettings settings;
  settings.check_host = "127.0.0.1:" + std::to_string(ClosedPort());
  settings.check_resolver = DnsServer{
      .ip = "127.0.0.1", .port = dns.Port(), .timeout = std::chrono::milliseconds(500), .tries = 2};
  settings.check_extra_root_pem = testing_fixtures::SharedTestCa().CertPem();
  settings.system_lookup = [system_resolves](const std::string&) { return system_resolves; };
  return settings;
}

// An empty list gives success false with an empty message, and no event fires, even when the
// network works.
TEST(NetReach, EmptyListWithAWorkingNetwork) {
  fakes::FakeDnsServer dns({});
  fakes::FakeQuicProbes probes;
  fakes::RecordingListener events;
  const auto result = NetReach({}, Loopback(dns, true), probes);
  EXPECT_EQ(result.String(), R"({"success":false,"message":"","node":null})");
  EXPECT_TRUE(events.Events().empty());
}

// No system lookup and a closed check host fail before any node: there is one units_error event,
// no WebSocket attempt and no DNS query.
TEST(NetReach, NetworkDownEndsTheTestBeforeAnyNode) {
  fakes::FakeDnsServer dns({"good.test"});
  fakes::FakeQuicProbes probes;
  fakes::RecordingListener events;
  const auto result = NetReach({{"p", "good.test:443"}}, Loopback(dns, false), probes);
  EXPECT_EQ(result.String(), R"({"success":false,"message":"Network not working","node":null})");
  EXPECT_THAT(events.Events(), ElementsAre(ReachEvent{"units_error", "Network not working"}));
  EXPECT_TRUE(probes.WsUrls().empty());
  EXPECT_EQ(dns.Queries(), 0);
}

TEST(NetReach, ThreeNodesOnlyTheThirdAnswers) {
  fakes::FakeDnsServer dns({"good.test"});
  // The base call still records the URL, which then fails with the default ws_result, except for
  // node c's URL.
  struct Probes : fakes::FakeQuicProbes {
    Status WsHandshake(const std::string& url, const std::string& name,
                       std::chrono::milliseconds t) override {
      auto r = FakeQuicProbes::WsHandshake(url, name, t);
      if (url == "wss://good.test:8443/") return Ok();
      return r;
    }
  } probes;
  // Port 1 is node a's, so a's QUIC dial fails as well and a fails both ways.
  probes.nodes[1] = {.dial_error = Error("handshake refused")};
  fakes::RecordingListener events;
  ::testing::internal::CaptureStdout();
  // Node d, after the answering c, is never tried, as the three-entry WsUrls below shows.
  const auto result = NetReach(
      {{"a", "127.0.0.1:1"}, {"b", "refused.test:443"}, {"c", "good.test:8443"}, {"d", "x:1"}},
      Loopback(dns, true), probes);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      result.String(),
      R"({"success":true,"message":"Wss Connect Success","node":{"param":"c","ws_url":"good.test:8443"}})");
  EXPECT_THAT(
      events.Events(),
      ElementsAre(
          ReachEvent{
              "node_net_reach_event",
              R"({"success":false,"message":"Wss/Quic Connect Failed","node":{"param":"a","ws_url":"127.0.0.1:1"}})"},
          ReachEvent{
              "node_net_reach_event",
              R"({"success":false,"message":"DNS/Wss/Quic Connect Failed","node":{"param":"b","ws_url":"refused.test:443"}})"},
          ReachEvent{"node_net_reach_event", result.String()}));
  EXPECT_THAT(probes.WsUrls(), ElementsAre("wss://127.0.0.1:1/", "wss://refused.test:443/",
                                           "wss://good.test:8443/"));
  // The refused name got no QUIC handshake; the IP address did, and needed no query.
  const auto dials = probes.Dials();
  // Only node a reached a QUIC dial. Node b's name did not resolve, and c succeeded over
  // WebSocket.
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].port, 1);
  // isDNSWorking prints "dns: " and the address with no newline, so two successful lookups show up
  // run together.
  EXPECT_THAT(out, HasSubstr("dns: 127.0.0.1dns: 127.0.0.1"));
}

// WebSocket fails through the default ws_result. A default FakeNode on port 9443 accepts the QUIC
// dial, so the message is "Quic Connect Success". The dial uses a 5 s handshake and the default
// key, and the connection is closed with code 0 and "bye".
TEST(NetReach, WebSocketRefusedButQuicAnswers) {
  fakes::FakeDnsServer dns({});
  fakes::FakeQuicProbes probes;
  probes.nodes[9443] = {};
  fakes::RecordingListener events;
  const auto result = NetReach({{"q", "127.0.0.1:9443"}}, Loopback(dns, true), probes);
  EXPECT_EQ(
      result.String(),
      R"({"success":true,"message":"Quic Connect Success","node":{"param":"q","ws_url":"127.0.0.1:9443"}})");
  EXPECT_THAT(events.Of("node_net_reach_event"), ElementsAre(result.String()));
  EXPECT_THAT(probes.closes(), ElementsAre("0 bye"));
  ASSERT_EQ(probes.Dials().size(), 1u);
  EXPECT_EQ(probes.Dials()[0].handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(probes.Dials()[0].key, DefaultObfuscationKey);
}

// Without system resolution, the check host's TLS handshake decides. It passes only when the
// certificate names the address and chains to the configured extra root.
TEST(NetworkCheck, TlsAnswerOfTheCheckHostCountsWhenTheNameDoesNotResolve) {
  fakes::FakeDnsServer dns({});
  TlsTestServer good(TlsTestServer::Mode::kHandshake);
  TlsTestServer wrong_name(TlsTestServer::Mode::kHandshake, {"other.test"});
  auto settings = Loopback(dns, false);
  settings.check_host = good.Address();
  EXPECT_TRUE(isNetWorking(settings));
  settings.check_host = wrong_name.Address();
  EXPECT_FALSE(isNetWorking(settings));
  settings.check_host = good.Address();
  settings.check_extra_root_pem = testing_fixtures::TestCa().CertPem();  // some other authority
  EXPECT_FALSE(isNetWorking(settings));
}

// Only names the fake server knows resolve, so refused.test fails. An IP literal comes back
// unchanged.
TEST(DnsCheck, OnlyTheGivenResolverAnswers) {
  fakes::FakeDnsServer dns({"good.test"});
  const DnsServer server{
      .ip = "127.0.0.1", .port = dns.Port(), .timeout = std::chrono::milliseconds(500), .tries = 2};
  EXPECT_EQ(LookupHost("good.test", server), std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(LookupHost("refused.test", server));
  EXPECT_EQ(LookupHost("::1", server), std::vector<std::string>{"::1"});
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(isDNSWorking("good.test:9", server));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dns: 127.0.0.1");
}

// A resolver that never answers ends in an error that names the host, after at least its two
// tries.
TEST(DnsCheck, ADeadResolverGivesUpAfterItsTries) {
  fakes::FakeDnsServer dns({"good.test"}, /*silent=*/true);
  const DnsServer server{
      .ip = "127.0.0.1", .port = dns.Port(), .timeout = std::chrono::milliseconds(200), .tries = 2};
  auto result = LookupHost("good.test", server);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("good.test"));
  EXPECT_GE(dns.Queries(), 2);
}

// Success needs a protocol switch over TLS that the probes trust. A refusal, a certificate for
// another name, a closed port, or probes without the test CA each give false.
TEST(WssCheck, SwitchesProtocolsOrFails) {
  TransportProbes probes({testing_fixtures::SharedTestCa().CertPem()});
  TlsTestServer ws(TlsTestServer::Mode::kWebSocket);
  TlsTestServer refusing(TlsTestServer::Mode::kRefuseWebSocket);
  TlsTestServer wrong_name(TlsTestServer::Mode::kWebSocket, {"other.test"});
  EXPECT_TRUE(isWssSuccess(ws.Address(), probes));
  EXPECT_TRUE(isWssSuccess("localhost:" + std::to_string(ws.Port()), probes));
  EXPECT_FALSE(isWssSuccess(refusing.Address(), probes));
  EXPECT_FALSE(isWssSuccess(wrong_name.Address(), probes));
  EXPECT_FALSE(isWssSuccess("127.0.0.1:" + std::to_string(ClosedPort()), probes));
  EXPECT_FALSE(isWssSuccess(ws.Address(), DefaultProbes()));  // the test CA is not trusted there
}

// The 300 ms limit must hold on a peer that accepts the connection but never speaks.
TEST(WssCheck, ASilentPeerIsBounded) {
  TransportProbes probes({testing_fixtures::SharedTestCa().CertPem()});
  TlsTestServer silent(TlsTestServer::Mode::kSilent);
  const auto start = Clock::now();
  EXPECT_FALSE(probes.WsHandshake("wss://" + silent.Address() + "/", "127.0.0.1",
                                  std::chrono::milliseconds(300)));
  // Far above the 300 ms, which a crowded machine overruns, and below any longer limit of its own.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The silent check host must take about kHandshakeLimit: no less than 100 ms under it, and less
// than 3 s over it.
TEST(NetworkCheck, ASilentCheckHostIsBounded) {
  TlsTestServer silent(TlsTestServer::Mode::kSilent);
  const auto start = Clock::now();
  EXPECT_FALSE(isTcpSuccess(silent.Address()));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kHandshakeLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kHandshakeLimit + std::chrono::seconds(3));
}

}  // namespace
}  // namespace tunnelcore::units::netreach
