/*
 * Checks both diagnostics commands against fake core functions installed through FakeCore. The
 * checks cover four things: how each kind of reply comes back and is released, how the input is
 * logged and passed on, how an embedded zero byte stops the command early, and that the units
 * callback is registered only once per process.
 */
#include "commands/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "commands/state.h"
#include "commands/testing/fake_core.h"
#include "desktop/testing/log_capture.h"

namespace desktop {
namespace {

// What the fake diagnostics saw and gave.
std::mutex mu;
// File-level state, because the fakes are plain function pointers that cannot carry their own. The
// mutex guards everything the fakes write from the calling thread.
std::vector<std::string> inputs;
std::vector<void*> released;
std::atomic<int> registrations{0};
std::string reply_text;
bool reply_null = false;
std::vector<void*> replies;

// Returns a malloc'd copy of reply_text, terminator included, so FakeRelease can free it. Each
// block is recorded so the test can match releases against replies.
char* FakeReply(char* input) {
  std::lock_guard lock(mu);
  inputs.emplace_back(input);
  if (reply_null) return nullptr;
  char* block = static_cast<char*>(std::malloc(reply_text.size() + 1));
  std::memcpy(block, reply_text.c_str(), reply_text.size() + 1);
  replies.push_back(block);
  return block;
}
// Records the pointer before freeing it. A double release would then show up as a second entry
// rather than only as a crash.
void FakeRelease(void* reply) {
  {
    std::lock_guard lock(mu);
    released.push_back(reply);
  }
  std::free(reply);
}
// Counts registrations across the whole process. SetUp does not reset it.
void FakeRegister(EventCallback) { ++registrations; }

class DiagnosticsCommandsTest : public ::testing::Test {
 protected:
  // Installs only the four members this file's commands use. The clears and the "[]" default stop
  // one test's replies and inputs from leaking into the next.
  void SetUp() override {
    CoreFunctions f;
    f.node_speed_test = &FakeReply;
    f.net_reach_test = &FakeReply;
    f.release_reply = &FakeRelease;
    f.set_units_event_callback = &FakeRegister;
    core_.Install(f);
    inputs.clear();
    released.clear();
    replies.clear();
    reply_null = false;
    reply_text = "[]";
  }
  testing::FakeCore core_;
};

using Command = CommandResult (*)(const std::string&);
struct Named {
  Command run;
  std::string name;
};
const Named kCommands[] = {{&node_speed_test, "NodeSpeedTest"}, {&net_reach_test, "NetReachTest"}};

// Every non-null reply must be released exactly once, and it must be the same block the fake
// returned. A null reply is never released. Empty and error-looking texts come back as ordinary
// values, because RunTest checks only for null and UTF-8.
TEST_F(DiagnosticsCommandsTest, RepliesOfEveryKindAndEachReleasedOnce) {
  struct Case {
    std::string what;
    bool null;
    std::string reply;
  };
  const Case cases[] = {
      {"json", false, R"([{"param":"p"}])"},
      {"empty", false, ""},
      {"parse error", false, "[json.exception.parse_error.101] parse error"},
      {"not utf-8", false, "ok\xff"},
      {"null", true, ""},
  };
  for (const auto& command : kCommands) {
    for (const auto& c : cases) {
      const std::string label = command.name + ": " + c.what;
      released.clear();
      replies.clear();
      reply_null = c.null;
      reply_text = c.reply;
      testing::LogCapture log;
      auto answer = command.run("[]");
      const auto messages = log.Messages();
      if (c.null) {
        EXPECT_EQ(answer.error(), command.name + " 返回空指针") << label;
        EXPECT_EQ(messages.back(), command.name + " 返回空指针") << label;
        EXPECT_TRUE(released.empty()) << label;
        continue;
      }
      EXPECT_EQ(released, replies) << label;
      ASSERT_EQ(released.size(), 1u) << label;
      if (c.what == "not utf-8") {
        EXPECT_EQ(answer.error(), "无法解析 " + command.name + " 返回结果") << label;
        EXPECT_EQ(messages.back(),
                  "无法解析 " + command.name + " 返回结果: invalid utf-8 sequence from index 2")
            << label;
        EXPECT_NE(log.Lines().back().find("[ERROR]"), std::string::npos) << label;
      } else {
        EXPECT_EQ(answer.value(), c.reply) << label;
        EXPECT_EQ(messages.back(), command.name + " 返回结果: " + c.reply) << label;
      }
    }
  }
}

TEST_F(DiagnosticsCommandsTest, TheInputIsLoggedWithItsLengthInBytesAndCopiedWhole) {
  for (const auto& command : kCommands) {
    inputs.clear();
    testing::LogCapture log;
    // "é" takes two bytes in UTF-8, so the logged length is 6 rather than 5. This shows that the
    // length is counted in bytes.
    const std::string input = "[\"é\"]";  // 5 characters, 6 bytes
    ASSERT_TRUE(command.run(input));
    EXPECT_EQ(inputs, std::vector<std::string>{input});
    const auto m = log.Messages();
    const auto at = std::find(m.begin(), m.end(), command.name + " 接收到的 JSON 字符串: " + input);
    ASSERT_NE(at, m.end());
    EXPECT_EQ(*(at + 1), "JSON 字符串长度: 6 字节");
    EXPECT_EQ(*(at + 2), "正在调用 " + command.name + " C 函数...");
    EXPECT_TRUE((at + 3)->starts_with(command.name + " C 函数调用完成，返回指针: 0x")) << *(at + 3);
  }
}

// The zero byte at index 1 makes MakeCString fail. The core function is never called, so inputs
// stays empty.
TEST_F(DiagnosticsCommandsTest, AZeroByteEndsTheCommandBeforeTheCore) {
  for (const auto& command : kCommands) {
    inputs.clear();
    auto answer = command.run(std::string("[\0]", 3));
    EXPECT_EQ(answer.error(), "CString 创建失败: nul byte found in provided data at position: 1");
    EXPECT_TRUE(inputs.empty());
  }
}

// UNITS_INIT_CALLED is process-wide and never reset, so the assertion guards against an earlier
// registration. Only the first command's log starts with the two registration lines, and the
// registration count is 1 after both commands run.
TEST_F(DiagnosticsCommandsTest, TheCallbackIsRegisteredAtTheFirstCommandOnly) {
  ASSERT_FALSE(*UNITS_INIT_CALLED.Lock()) << "the process registered before this test";
  std::vector<std::vector<std::string>> logs;
  for (const auto& command : kCommands) {
    testing::LogCapture log;
    ASSERT_TRUE(command.run("[]"));
    logs.push_back(log.Messages());
  }
  EXPECT_EQ(registrations.load(), 1);
  ASSERT_GE(logs[0].size(), 3u);
  EXPECT_EQ(logs[0][0], "初始化 Units 事件回调函数...");
  EXPECT_EQ(logs[0][1], "Units 事件回调函数初始化完成");
  EXPECT_EQ(logs[0][2], "NodeSpeedTest 接收到的 JSON 字符串: []");
  EXPECT_EQ(logs[1][0], "NetReachTest 接收到的 JSON 字符串: []");
}

}  // namespace
}  // namespace desktop
