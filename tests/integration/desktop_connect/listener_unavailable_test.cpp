// The core's listener port held by someone else before the core starts: no connect, and the
// system proxy is not pointed at the other process.
#include "commands/connect_commands.h"
#include "connect_harness.h"

namespace desktop::connect_testing {
namespace {

TEST_F(ConnectFixture, AListenerPortHeldByAnotherSocketFailsTheConnect) {
  if (*INIT_CALLED.Lock()) GTEST_SKIP() << "the core of this process is already initialised";
  auto holder = tunnelcore::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = (*holder)->Port();
  tunnelcore::sdk2::SetLocalProxyPortForTesting(port);
  settings_.SetMode("none");
  ProxyConfig config;
  config.server = "wss://127.0.0.1:1";
  auto answer = start_proxy(config, ProxyState{});
  tunnelcore::sdk2::SetLocalProxyPortForTesting(0);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "本地代理未启动: 127.0.0.1:" + std::to_string(port) + " 不可用");
  EXPECT_EQ(get_connect_status().value(), 0);
  EXPECT_EQ(Calls().start_tunnel.load(), 0);
  EXPECT_EQ(ProxySetting(settings_), "direct");
  EXPECT_FALSE(SystemProxyManager::is_proxy_enabled());
  bool reported = false;
  for (const auto& p : Payloads("all-logs")) reported |= p.starts_with("[proxy_error] ");
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace desktop::connect_testing
