// The page's invokes of the edge address, relay and payload commands in the offscreen shell: the
// real web engine, bridge, dispatcher and command bodies, against loopback listeners and a
// loopback HTTPS server with a test CA certificate.
#include <gtest/gtest.h>

#include <QWebEngineView>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/embedded_assets.h"
#include "cf_proxy/relay.h"
#include "cf_proxy/testing/http_test_server.h"
#include "cloudflare_ip/candidates.h"
#include "cloudflare_ip/testing/loopback_listeners.h"
#include "commands/command_bodies.h"
#include "commands/dispatcher.h"
#include "shell/shell.h"
#include "shell/testing/test_support.h"
#include "testing/test_ca.h"

namespace desktop {
namespace {

using shell::testing::WaitFor;

constexpr char kApiHost[] = "api.shell-test.example";

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = app::BuildContext(app::PlaceholderAssets());
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    context_ = std::move(*ctx);
    DispatcherOptions options;
    options.bodies = DefaultCommandBodies();
    options.proxy_state = ProxyState{};
    dispatcher_ = std::make_unique<Dispatcher>(std::move(options));
    shell::ShellOptions shell_options;
    shell_options.context = &context_;
    shell_options.dispatcher = dispatcher_.get();
    shell_ = std::make_unique<shell::Shell>(std::move(shell_options));
    shell_->Show();
    ASSERT_TRUE(WaitFor(
        [&] { return Eval("document.getElementById('version').textContent") == "\"v1.4.42\""; }));
  }
  void TearDown() override {
    shell_.reset();
    dispatcher_.reset();
    cloudflare_ip::SetCandidateTables(cloudflare_ip::DefaultCandidateTables());
    cf_proxy::SetRelaySettings({});
  }

  std::string Eval(const QString& script) {
    return shell::testing::Eval(*shell_->View()->page(), script);
  }
  nlohmann::json Invoke(const QString& name, const nlohmann::json& args) {
    const std::string answer = Eval(QString("__OSTRAND_HOST__.invoke('%1', %2)")
                                        .arg(name, QString::fromStdString(args.dump())));
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(answer) : parsed;
  }

  app::Context context_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> shell_;
};

// Three answering addresses and one silent one on 127.0.0.x: the answer holds answering ones
// only, best first, and the best is kept for the host until the cache is cleared.
TEST_F(ShellCommandsTest, OptimizeOnLoopbackAddresses) {
  const auto answering = edge_testing::LoopbackRange(2, 3);
  auto listeners = edge_testing::LoopbackListeners::Make(answering, {"127.0.0.9"});
  ASSERT_NE(listeners, nullptr);
  auto builtin = answering;
  builtin.push_back("127.0.0.9");
  cloudflare_ip::SetCandidateTables({.builtin_ips = builtin, .ranges = {}});

  const auto results = Invoke("optimize_cloudflare_ip", {{"domain", kApiHost},
                                                         {"port", listeners->Port()},
                                                         {"testTimeout", 1000},
                                                         {"maxIps", 4},
                                                         {"testCount", 2},
                                                         {"disableCache", true}});
  ASSERT_TRUE(results.is_array()) << results.dump();
  // A loopback address answers every probe at once: the first such one ends the run.
  ASSERT_FALSE(results.empty()) << results.dump();
  for (const auto& r : results) {
    EXPECT_NE(std::find(answering.begin(), answering.end(), r["ip"].get<std::string>()),
              answering.end())
        << r.dump();
    EXPECT_EQ(r["success_rate"], 1.0);
  }
  EXPECT_EQ(Invoke("get_optimized_ip", {{"domain", kApiHost}}), results[0]["ip"]);
  EXPECT_EQ(Invoke("clear_ip_cache", nlohmann::json::object()), nullptr);
  EXPECT_EQ(Invoke("get_optimized_ip", {{"domain", kApiHost}}),
            std::string("rejected: No optimized IP found for ") + kApiHost);
}

// A request relayed to the API host over the address the page names: the host's certificate is
// checked against the test CA, the method is upper-cased, headers pass, the answer keeps its
// members in order.
TEST_F(ShellCommandsTest, RelayToALoopbackHttpsServer) {
  auto server = edge_testing::HttpTestServer::Https({kApiHost}, [](const auto&) {
    return edge_testing::CannedResponse{
        201, {{"Content-Type", "application/json"}}, R"({"ok":true})", false};
  });
  cf_proxy::RelaySettings settings;
  settings.extra_root_pems = {testing_fixtures::SharedTestCa().CertPem()};
  cf_proxy::SetRelaySettings(settings);

  const std::string url =
      "https://" + std::string(kApiHost) + ":" + std::to_string(server->Port()) + "/v1/ping?x=1";
  const auto answer = Invoke("cf_proxy_request", {{"url", url},
                                                  {"cfIp", "127.0.0.1"},
                                                  {"method", "post"},
                                                  {"body", "{\"a\":1}"},
                                                  {"headers", {{"X-Client", "desk"}}}});
  ASSERT_TRUE(answer.is_string()) << answer.dump();
  EXPECT_EQ(answer.get<std::string>(),
            R"({"body":"{\"ok\":true}","status":201,"statusText":"Created"})");
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/ping?x=1");
  EXPECT_EQ(requests[0].Header("X-Client"), "desk");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

// A JSON text sealed by encrypt_data and opened again by decrypt_response (Base64 out,
// hexadecimal in), both through the page.
TEST_F(ShellCommandsTest, SealedJsonTextOpensAgain) {
  const std::string sealed =
      Eval("__OSTRAND_HOST__.invoke('encrypt_data', {data: '{\"plan\":\"年\",\"n\":3}'})");
  ASSERT_TRUE(sealed.starts_with("\"")) << sealed;
  EXPECT_EQ(Eval("__OSTRAND_HOST__.invoke('encrypt_data', {data: 'x'}).then(async (a) => a !== "
                 "await __OSTRAND_HOST__.invoke('encrypt_data', {data: 'x'}))"),
            "true");
  EXPECT_EQ(
      Eval(QString("(() => { const raw = atob(%1); let hex = '';"
                   " for (const c of raw) hex += c.charCodeAt(0).toString(16).padStart(2, '0');"
                   " return __OSTRAND_HOST__.invoke('decrypt_response', {encryptedData: hex});"
                   " })()")
               .arg(QString::fromStdString(sealed))),
      R"("{\"plan\":\"年\",\"n\":3}")");
  EXPECT_EQ(Eval(QString("__OSTRAND_HOST__.invoke('decrypt_response', {encryptedData: %1})")
                     .arg(QString::fromStdString(sealed)))
                .substr(0, 10),
            "rejected: ");
}

}  // namespace
}  // namespace desktop
