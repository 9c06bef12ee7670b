// Connecting through the commands to the test node, over both transports: the events the page
// gets, the status, the system proxy, a download through it, and the disconnect.
#include <curl/curl.h>

#include "commands/connect_commands.h"
#include "commands/speed_commands.h"
#include "commands/system_proxy_commands.h"
#include "connect_harness.h"
#include "sdk2/proxy/testing/http_origin.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/testing/failing_settings.h"

namespace desktop::connect_testing {
namespace {

// libcurl write callback: it appends the size*count bytes of each chunk to the std::string passed
// as CURLOPT_WRITEDATA and returns that same count, because returning fewer bytes makes libcurl
// abort the transfer with a write error.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One GET through the proxy the system settings name.
std::pair<CURLcode, std::string> GetThrough(const std::string& proxy, const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // With NOSIGNAL set, libcurl handles the 10-second timeout without signals, which matters in a
  // process that runs other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The body is returned whatever the result code, so a failed transfer hands back only the bytes
  // that arrived.
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return {code, body};
}

// The parameter is the transport scheme. The instantiation at the end of the file gives "wss" and
// "quic", and the tests use it as the server URL prefix.
class ConnectEndToEndTest : public ConnectFixture,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(ConnectEndToEndTest, ConnectThroughTheNodeThenDisconnect) {
  const std::string body = "through the tunnel";
  // The origin gives every request the same 200 response, with Content-Length set to the body
  // size, for example 18 for "through the tunnel".
  tunnelcore::proxy::testing::HttpOrigin origin([&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  Node node = StartNode(GetParam());
  ASSERT_FALSE(node.host.empty());
  // INIT_CALLED is process-wide and is read before the first start. If an earlier test in the same
  // process already initialised the core, the init log lines and call counts below are not
  // checked.
  const bool first_of_process = !*INIT_CALLED.Lock();

  ProxyConfig config;
  config.server = GetParam() + "://" + node.host;
  config.token = "test-token";
  // Success is an empty (null) value, and ASSERT stops the test if the command returned an error
  // instead.
  ASSERT_EQ(start_proxy(config, ProxyState{}).value(), nullptr);
  const auto first = log_.Messages();
  if (first_of_process) {
    // The callback-registration line must come directly after the init line, not just somewhere in
    // the log.
    auto init = std::find(first.begin(), first.end(), "正在初始化...");
    ASSERT_NE(init, first.end());
    EXPECT_EQ(*(init + 1), "设置事件回调函数...");
    EXPECT_TRUE(Has(first, "初始化完成"));
    EXPECT_EQ(Calls().set_event_callback.load(), 1);
    EXPECT_EQ(Calls().init.load(), 1);
  }
  // SetUpTestSuite asks for port 0, so the core picks a free port; 0 here would mean no listener
  // is up.
  const std::uint16_t port = tunnelcore::sdk2::LocalProxyPort();
  ASSERT_NE(port, 0);
  const std::string listener = "127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(Payloads("tunnel-connected"), std::vector<std::string>{"127.0.0.1"});
  // Status 2 pairs with the connected text checked on the next line, and 0 is what the
  // disconnected checks below expect.
  EXPECT_EQ(get_connect_status().value(), 2);
  EXPECT_EQ(get_proxy_status_info().value(), "已连接");
  EXPECT_EQ(check_proxy_status(ProxyState{}).value(), true);
  EXPECT_TRUE(Has(first, "StartTunnel 返回结果: 0"));
  EXPECT_TRUE(Has(first, "系统代理已设置到 " + listener + " (HTTP)"));
  EXPECT_EQ(ProxySetting(settings_), listener);
  const auto setting = sysproxy::Sysproxy::get_system_proxy();
  ASSERT_TRUE(setting);
  // The bypass list keeps localhost and 127.* addresses off the proxy.
  EXPECT_EQ(setting->bypass, "localhost;127.*");

  // What an application that follows the system proxy does.
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/page";
  // The listener is passed as an explicit proxy, so the request for the local origin travels
  // through the tunnel node and back.
  auto [code, got] = GetThrough("http://" + listener, target);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(got, body);

  // A second connect of the process skips the registration.
  const int registrations = Calls().set_event_callback.load();
  const int inits = Calls().init.load();
  const std::size_t before = log_.Messages().size();
  ASSERT_EQ(start_proxy(config, ProxyState{}).value(), nullptr);
  const auto all = log_.Messages();
  // Only messages logged after index `before` are kept, which isolates the second start's own
  // lines.
  const std::vector<std::string> second(all.begin() + static_cast<std::ptrdiff_t>(before),
                                        all.end());
  EXPECT_TRUE(Has(second, "已经初始化过，跳过重复初始化"));
  EXPECT_FALSE(Has(second, "正在初始化..."));
  EXPECT_EQ(Calls().set_event_callback.load(), registrations);
  EXPECT_EQ(Calls().init.load(), inits);
  EXPECT_EQ(get_connect_status().value(), 2);

  // The stop must call DisableRule exactly once, which the counter checks against this snapshot.
  const int disables = Calls().disable_rule.load();
  EXPECT_EQ(stop_proxy(ProxyState{}).value(), nullptr);
  EXPECT_EQ(get_connect_status().value(), 0);
  EXPECT_EQ(ProxySetting(settings_), "direct");
  EXPECT_EQ(Calls().disable_rule.load(), disables + 1);
  EXPECT_FALSE(tunnelcore::tunnel::GlobalTunnel());
  // The speeds keep the core's last values after a stop.
  EXPECT_EQ(get_download_speed().value(), ::GetDownloadSpeed());
  EXPECT_GE(get_download_speed().value().get<long long>(), 0);
}

TEST_P(ConnectEndToEndTest, EveryServerFailingLeavesTheSystemProxyUntouched) {
  // Two unserved ports joined by a comma make the start try both servers, so the test expects
  // exactly two failure events.
  const std::string servers = GetParam() + "://127.0.0.1:" + std::to_string(DeadPort(GetParam())) +
                              "," + GetParam() +
                              "://127.0.0.1:" + std::to_string(DeadPort(GetParam()));
  ProxyConfig config;
  config.server = servers;
  EXPECT_EQ(start_proxy(config, ProxyState{}).value(), nullptr);
  EXPECT_EQ(get_connect_status().value(), 0);
  EXPECT_EQ(ProxySetting(settings_), "direct");
  EXPECT_FALSE(SystemProxyManager::is_proxy_enabled());
  EXPECT_TRUE(Has(log_.Messages(), "未连接到任何服务器，未设置系统代理"));
  int failures = 0;
  // starts_with yields a bool, which adds 0 or 1 to the count.
  for (const auto& p : Payloads("all-logs")) failures += p.starts_with("[tunnel_conned_failed] ");
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(Payloads("tunnel-connected").empty());
}

// The page stops at every start, and a start whose servers all fail cleans up after itself;
// neither may take away a proxy the user set.
TEST_P(ConnectEndToEndTest, StopsAndFailedStartsLeaveTheUsersOwnProxyAlone) {
  // The user's own proxy points at a port nobody serves, so no traffic depends on it; only the
  // stored setting matters.
  const std::uint16_t nowhere = DeadPort("wss");
  const std::string foreign = "127.0.0.1:" + std::to_string(nowhere);
  // The user's proxy is set before any start, so the stop with nothing running is the first thing
  // that could clear it.
  ASSERT_TRUE(SystemProxyManager::safe_set_proxy("127.0.0.1", nowhere));
  EXPECT_EQ(stop_proxy(ProxyState{}).value(), nullptr);
  EXPECT_EQ(ProxySetting(settings_), foreign);
  ProxyConfig config;
  // A single dead server makes this start fail, and its cleanup must still leave the user's proxy
  // in place.
  config.server = GetParam() + "://127.0.0.1:" + std::to_string(DeadPort(GetParam()));
  EXPECT_EQ(start_proxy(config, ProxyState{}).value(), nullptr);
  EXPECT_EQ(get_connect_status().value(), 0);
  EXPECT_EQ(ProxySetting(settings_), foreign);
  EXPECT_FALSE(Has(log_.Messages(), "系统代理已取消"));
}

// A settings store that takes the write and keeps nothing (dconf without a session bus): the
// connect still answers and stays connected, but the log says the system proxy was not set, and
// why, instead of claiming it was.
TEST_P(ConnectEndToEndTest, ASystemProxyTheStoreDoesNotKeepIsReportedAsAFailure) {
  Node node = StartNode(GetParam());
  ASSERT_FALSE(node.host.empty());
  // Writes::Lost makes the store accept each write and keep nothing.
  sysproxy::testing::FailingSettings store(sysproxy::testing::FailingSettings::Writes::Lost);
  ProxyConfig config;
  config.server = GetParam() + "://" + node.host;
  config.token = "test-token";
  ASSERT_EQ(start_proxy(config, ProxyState{}).value(), nullptr);
  EXPECT_EQ(get_connect_status().value(), 2);

  // The detail text shows the store held '' after the host write.
  const std::string lost =
      "设置系统代理失败: SystemCall(Error { code: 29, message: \"The system cannot write to the "
      "specified device.\", detail: \"the settings store (OstrandFailingSettingsBackend) did not "
      "keep org.gnome.system.proxy.http host = '127.0.0.1'; it holds ''\" })";
  const auto lines = log_.Lines();
  // The line is matched by ERROR level, the proxy_client_lib target and its tail including the
  // newline, not only by the message text.
  const auto failed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("[ERROR] proxy_client_lib: ") != std::string::npos &&
           line.ends_with("] 设置系统代理失败: " + lost + "\n");
  });
  EXPECT_NE(failed, lines.end()) << "no Error line for the lost write";
  // No success message may appear, since the store never kept the setting.
  for (const auto& message : log_.Messages()) {
    EXPECT_FALSE(message.starts_with("系统代理设置成功") || message.starts_with("系统代理已设置到"))
        << message;
  }
  EXPECT_FALSE(SystemProxyManager::is_proxy_enabled());
  EXPECT_EQ(get_system_proxy_status().value(), false);
  // The command of the same switch rejects with the manager's text.
  auto set = set_system_proxy("127.0.0.1", 1081);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), lost);
  EXPECT_EQ(stop_proxy(ProxyState{}).value(), nullptr);
}

// The name generator appends the scheme, so each test instance is named by its transport.
INSTANTIATE_TEST_SUITE_P(Transports, ConnectEndToEndTest, ::testing::Values("wss", "quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace desktop::connect_testing
