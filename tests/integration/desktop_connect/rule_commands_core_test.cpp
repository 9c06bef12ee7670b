// The rule commands against the real core: what reaches EnableRule, what is refused before it,
// and a rule text the core rejects.
#include <fstream>

#include "commands/core_events.h"
#include "commands/rule_commands.h"
#include "connect_harness.h"

namespace desktop::connect_testing {
namespace {

// Adds a helper that writes test files inside the application data folder, the only place the rule
// commands accept.
class RuleCommandsTest : public ConnectFixture {
 protected:
  // Writes in binary mode so bytes such as "\xff\xfe" and NUL reach the file unchanged; the
  // temporary stream is closed at the end of the statement, so the file is complete before its
  // path is returned.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto path = AppDataDir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

TEST_F(RuleCommandsTest, OneTableOfRuleFiles) {
  struct Case {
    std::string what;
    std::string path;
    std::optional<std::string> error;   // else a null answer
    std::optional<std::string> handed;  // the text EnableRule received, when called
    std::vector<std::string> log;       // the whole log of the command
  };
  const std::string empty = Write("empty.yaml", "");
  const std::string good = Write("good.yaml", "DOMAIN,localhost,DIRECT\n");
  const std::string bad_utf8 = Write("bad.yaml", "DOMAIN,\xff\xfe,DIRECT\n");
  // The NUL sits at index 8, after "DOMAIN,a", which is the position named in the "zero byte" row.
  const std::string nul = Write("nul.yaml", std::string("DOMAIN,a\0b,DIRECT", 18));
  // Each row shows where the command stops. An empty path logs only the header line. A zero-byte
  // file hands "" to EnableRule. Invalid UTF-8 fails after the path line but before any content
  // line. A NUL passes reading and logging but fails at C string creation, so EnableRule is never
  // called.
  const Case cases[] = {
      {"empty path", "", std::nullopt, std::nullopt, {"启用分流规则"}},
      {"zero bytes",
       empty,
       std::nullopt,
       "",
       {"启用分流规则", "启用规则文件: " + empty, "规则文件内容: "}},
      {"rules",
       good,
       std::nullopt,
       "DOMAIN,localhost,DIRECT\n",
       {"启用分流规则", "启用规则文件: " + good, "规则文件内容: DOMAIN,localhost,DIRECT\n"}},
      {"not utf-8",
       bad_utf8,
       "读取规则文件失败: stream did not contain valid UTF-8",
       std::nullopt,
       {"启用分流规则", "启用规则文件: " + bad_utf8}},
      {"zero byte",
       nul,
       "CString 创建失败: nul byte found in provided data at position: 8",
       std::nullopt,
       {"启用分流规则", "启用规则文件: " + nul,
        "规则文件内容: " + std::string("DOMAIN,a\0b,DIRECT", 18)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = log_.Messages().size();
    {
      // rule_texts is a shared vector guarded by Calls().mu; it is cleared so each row sees only
      // the texts from its own call.
      std::lock_guard lock(Calls().mu);
      Calls().rule_texts.clear();
    }
    auto answer = enable_route_rule(c.path);
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // Success is a JSON null answer.
      EXPECT_EQ(*answer, nullptr);
    }
    {
      std::lock_guard lock(Calls().mu);
      if (c.handed) {
        EXPECT_EQ(Calls().rule_texts, std::vector<std::string>{*c.handed});
      } else {
        EXPECT_TRUE(Calls().rule_texts.empty());
      }
    }
    const auto all = log_.Messages();
    // The command's log must equal the row's lines exactly and in order, not merely contain them.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.log);
  }
}

TEST_F(RuleCommandsTest, ARuleTheCoreRejectsReachesThePageAsAnEvent) {
  ::SetEventCallback(&event_callback);
  // The command still answers null here; per the test's name the core rejects this text, and the
  // rejection surfaces only as a "[rule_error] " payload on "all-logs".
  const std::string path = Write("broken.yaml", "DOMAIN,a.com,DIRECT\nFOO,x,DIRECT\n");
  EXPECT_EQ(enable_route_rule(path).value(), nullptr);
  bool reported = false;
  for (const auto& p : Payloads("all-logs")) reported |= p.starts_with("[rule_error] ");
  EXPECT_TRUE(reported);
  // Turning rules off again also answers null.
  EXPECT_EQ(disable_route_rule().value(), nullptr);
}

TEST_F(RuleCommandsTest, AFileBeyondTheCoresLengthIsRefusedUnread) {
  const auto path = AppDataDir() / "huge.yaml";
  { std::ofstream(path, std::ios::binary) << "MATCH,DIRECT\n"; }
  // The size check refuses the file before it is read, so the error is the length message and
  // EnableRule is never reached.
  std::filesystem::resize_file(path, 2147483648ull);  // sparse: one byte past the signed count
  auto answer = enable_route_rule(path.string());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "读取规则文件失败: file too large");
  EXPECT_EQ(Calls().enable_rule.load(), 0);
}

TEST_F(RuleCommandsTest, PathsOutsideTheDataFolderAreRefused) {
  const auto outside = folders_.Root() / "secret.txt";
  { std::ofstream(outside) << "MATCH,DIRECT\n"; }
  // The link's own path lies inside the data folder but is still refused, so the check goes by
  // where the link leads.
  std::filesystem::create_symlink(outside, AppDataDir() / "link.yaml");
  for (const std::string& path :
       {outside.string(), (AppDataDir() / "link.yaml").string(),
        (AppDataDir() / ".." / ".." / "secret.txt").string(), std::string("/etc/passwd")}) {
    auto answer = enable_route_rule(path);
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error(), "读取规则文件失败: path outside the application data directory");
  }
  EXPECT_EQ(Calls().enable_rule.load(), 0);
  // Nothing of the file reached the log.
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("MATCH"), std::string::npos) << m;
}

}  // namespace
}  // namespace desktop::connect_testing
