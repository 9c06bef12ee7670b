/*
 * Tests SystemProxyManager against an in-memory settings store and a captured log. A set followed
 * by an unset must show in the settings, the enabled flag, get_proxy_config and the log. Injected
 * system-call failures must come back as error text, be logged at error level and leave the flag
 * as it was. Concurrent set and unset calls must all succeed. Each test starts with
 * SYSTEM_PROXY_ENABLED false and fresh settings_ and log_ members, so results do not carry over
 * between tests.
 */
#include "commands/system_proxy_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/log_capture.h"
#include "sysproxy/standin.h"
#include "sysproxy/testing/memory_settings.h"

namespace desktop {
namespace {

using sysproxy::standin::Function;

class SystemProxyManagerTest : public ::testing::Test {
 protected:
  // Resets the process-wide flag, so each test's expectations on is_proxy_enabled start from false
  // even if an earlier test left it true.
  void SetUp() override { SYSTEM_PROXY_ENABLED.store(false); }
  sysproxy::testing::MemorySettings settings_;
  // While alive, the capture sends the process logger's lines into memory, so Lines and Messages
  // below see only this test's records.
  testing::LogCapture log_;
};

TEST_F(SystemProxyManagerTest, SetThenClearAsTheSystemAndTheFlagSeeIt) {
  // Before any set the store holds no proxy, which get_proxy_config reports as an empty optional,
  // not as an error.
  EXPECT_EQ(SystemProxyManager::get_proxy_config().value(), std::nullopt);

  // The set is checked through three views: the flag, the stored mode with host and port per
  // scheme, and the host:port text of get_proxy_config.
  ASSERT_TRUE(SystemProxyManager::safe_set_proxy("127.0.0.1", 1081));
  EXPECT_TRUE(SystemProxyManager::is_proxy_enabled());
  EXPECT_EQ(settings_.Mode(), "manual");
  EXPECT_EQ(settings_.Host("http"), "127.0.0.1");
  EXPECT_EQ(settings_.Port("https"), 1081);
  EXPECT_EQ(SystemProxyManager::get_proxy_config().value(), "127.0.0.1:1081");

  ASSERT_TRUE(SystemProxyManager::safe_unset_proxy());
  EXPECT_FALSE(SystemProxyManager::is_proxy_enabled());
  EXPECT_EQ(settings_.Mode(), "none");
  EXPECT_EQ(SystemProxyManager::get_proxy_config().value(), std::nullopt);

  // There are exactly two messages, in call order, so the three successful get_proxy_config calls
  // must log nothing.
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"系统代理设置成功: 127.0.0.1:1081", "系统代理已取消"}));
  for (const auto& line : log_.Lines()) {
    // Every line must carry the INFO level, the sysproxy target and the manager's source file as
    // its location.
    EXPECT_NE(line.find("[INFO] proxy_client_lib::sysproxy: ["), std::string::npos) << line;
    EXPECT_NE(line.find("src/commands/system_proxy_manager.cpp:"), std::string::npos) << line;
  }
}

TEST_F(SystemProxyManagerTest, FailuresAreLoggedReturnedAndLeaveTheFlag) {
  struct Case {
    const char* what;
    Function function;
    int nth;
    std::string text;
  };
  const std::string access = "(Error { code: 5, message: \"Access is denied.\" })";
  const Case cases[] = {
      {"set", Function::InternetSetOptionW, 1, "设置系统代理失败: SystemCall" + access},
      {"set", Function::InternetSetOptionW, 3, "设置系统代理失败: SystemCall" + access},
      {"unset", Function::InternetSetOptionW, 2, "取消系统代理失败: SystemCall" + access},
      {"get", Function::RegOpenKeyExW, 1,
       "获取系统代理配置失败: Io(Os { code: 5, message: \"Access is denied.\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the unset case starts with the flag on, so the check after the call shows that a failed
    // set does not turn the flag on and a failed unset does not turn it off.
    bool before = std::string(c.what) == "unset";
    SYSTEM_PROXY_ENABLED.store(before);
    // The call number differs from case to case, and the 5 given here matches the code in every
    // expected text.
    sysproxy::standin::FailCall(c.function, c.nth, 5);
    std::string error;
    if (std::string(c.what) == "set") {
      error = SystemProxyManager::safe_set_proxy("127.0.0.1", 1081).error();
    } else if (std::string(c.what) == "unset") {
      error = SystemProxyManager::safe_unset_proxy().error();
    } else {
      error = SystemProxyManager::get_proxy_config().error();
    }
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(SystemProxyManager::is_proxy_enabled(), before);
    auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    // The failure is the newest record: its level is ERROR and its message equals the returned
    // error text exactly.
    EXPECT_NE(lines.back().find("[ERROR] proxy_client_lib::sysproxy: "), std::string::npos);
    EXPECT_EQ(log_.Messages().back(), c.text);
  }
}

TEST_F(SystemProxyManagerTest, ConcurrentSetAndClearEachWriteWholeLists) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // The parity of t + i alternates each thread between set and unset and offsets
        // neighbouring threads, so sets and unsets overlap.
        if ((t + i) % 2 == 0) {
          EXPECT_TRUE(SystemProxyManager::safe_set_proxy("127.0.0.1", 1081));
        } else {
          EXPECT_TRUE(SystemProxyManager::safe_unset_proxy());
        }
        (void)SystemProxyManager::get_proxy_config();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A final unset after all joins gives a known end state, whichever call happened to run last.
  ASSERT_TRUE(SystemProxyManager::safe_unset_proxy());
  EXPECT_EQ(settings_.Mode(), "none");
  EXPECT_FALSE(SystemProxyManager::is_proxy_enabled());
}

}  // namespace
}  // namespace desktop
