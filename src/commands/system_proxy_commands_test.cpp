/*
 * Drives the four system proxy commands against in-memory settings and a system layer whose calls
 * can be made to fail. Each test starts with the enabled flag cleared and its log lines captured.
 */
#include "commands/system_proxy_commands.h"

#include <gtest/gtest.h>

#include "commands/speed_commands.h"
#include "commands/system_proxy_manager.h"
#include "desktop/testing/log_capture.h"
#include "sysproxy/standin.h"
#include "sysproxy/testing/memory_settings.h"

namespace desktop {
namespace {

using sysproxy::standin::Function;

class SystemProxyCommandsTest : public ::testing::Test {
 protected:
  // The flag is process-wide, so an earlier test could have left it true.
  void SetUp() override { SYSTEM_PROXY_ENABLED.store(false); }
  sysproxy::testing::MemorySettings settings_;
  testing::LogCapture log_;
};

TEST_F(SystemProxyCommandsTest, TheFourCommandsOverTheManager) {
  EXPECT_EQ(get_system_proxy_status().value(), false);
  EXPECT_EQ(get_system_proxy_config().value(), nullptr);
  EXPECT_EQ(set_system_proxy("127.0.0.1", 1081).value(), nullptr);
  EXPECT_EQ(settings_.Mode(), "manual");
  EXPECT_EQ(get_system_proxy_status().value(), true);
  EXPECT_EQ(get_system_proxy_config().value(), "127.0.0.1:1081");
  EXPECT_EQ(unset_system_proxy().value(), nullptr);
  EXPECT_EQ(settings_.Mode(), "none");
  EXPECT_EQ(get_system_proxy_status().value(), false);
  EXPECT_EQ(get_system_proxy_config().value(), nullptr);
  // Only the manager's own lines.
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"系统代理设置成功: 127.0.0.1:1081", "系统代理已取消"}));
}

TEST_F(SystemProxyCommandsTest, TheManagersFailureTextsAreTheRejections) {
  struct Case {
    Function function;
    int nth;
    CommandResult (*run)();
    std::string prefix;
  };
  // Each case fails the named function's first call and checks only the prefix, the part the
  // manager adds.
  const Case cases[] = {
      {Function::InternetSetOptionW, 1, [] { return set_system_proxy("127.0.0.1", 1081); },
       "设置系统代理失败: SystemCall("},
      {Function::InternetSetOptionW, 1, &unset_system_proxy, "取消系统代理失败: SystemCall("},
      {Function::RegOpenKeyExW, 1, &get_system_proxy_config, "获取系统代理配置失败: Io("},
  };
  for (const auto& c : cases) {
    // Faults are cleared first so that one case's fault cannot fail the next.
    sysproxy::standin::ClearFaults();
    sysproxy::standin::FailCall(c.function, c.nth, 5);
    auto answer = c.run();
    ASSERT_FALSE(answer.has_value()) << c.prefix;
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
  }
  // Failed operations leave the flag as it was, which here is false.
  EXPECT_EQ(get_system_proxy_status().value(), false);
}

TEST(SpeedCommands, ZeroBeforeAnyConnect) {
  // With no connection made, the core reports zero for both speeds.
  EXPECT_EQ(get_upload_speed().value(), 0);
  EXPECT_EQ(get_download_speed().value(), 0);
}

}  // namespace
}  // namespace desktop
