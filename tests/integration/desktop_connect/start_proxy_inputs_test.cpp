// What start_proxy makes of its configuration, one table: the rule mode, the server text, the
// token and the texts it refuses, seen in what reaches the core and in the log.
#include <fstream>
#include <optional>

#include "commands/connect_commands.h"
#include "connect_harness.h"

namespace desktop::connect_testing {
namespace {

struct InputCase {
  std::string what;
  ProxyConfig config;
  // Answer: null, or the rejection (a prefix when `prefix`).
  std::optional<std::string> error;
  // When true, only the start of the error is compared, for messages whose tail varies.
  bool prefix = false;
  int status = 0;
  // What StartTunnel received; none when it was not called.
  std::optional<std::pair<std::string, std::string>> started;
  // These are counts of EnableRule and DisableRule calls made during this row alone.
  int enables = 0, disables = 0;
  std::vector<std::string> lines;  // log lines that must be there
};

class StartProxyInputsTest : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    // Every start_proxy in these tests uses the tunnel factory from QuickFactory().
    tunnelcore::tunnel::ReplaceDefaultTunnelFactory(QuickFactory());
  }
  // Takes any path, so files can also be placed outside the data folder.
  std::string Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

// A nullopt leaves that field of the configuration unset.
ProxyConfig Config(std::optional<std::string> server, std::optional<std::string> token,
                   std::optional<std::string> rule) {
  ProxyConfig c;
  c.server = std::move(server);
  c.token = std::move(token);
  c.rule = std::move(rule);
  return c;
}

TEST_F(StartProxyInputsTest, OneTableOfConfigurations) {
  const auto data = AppDataDir();
  const std::string rules = Write(data / "rule.yaml", "MATCH,DIRECT\n");
  // This file is placed outside the data folder; link.yaml inside the folder points to it.
  const std::string outside = Write(folders_.Root() / "elsewhere.yaml", "MATCH,DIRECT\n");
  std::filesystem::create_symlink(outside, data / "link.yaml");
  const std::string link = (data / "link.yaml").string();
  const std::string missing = (data / "missing.yaml").string();
  const std::string refused = "读取规则文件失败: path outside the application data directory";
  // The URL has no port, and the rows show ":443" appended before StartTunnel.
  const std::string ok = "wss://ok.node";

  // Rules refused at reading (missing, outside, link out) stop before StartTunnel and touch no
  // rule calls. An unset rule costs one DisableRule. A JSON array server uses its first element
  // after trimming blanks, "[]" gives "", and "[1]" passes through as raw text. The token log
  // shows "01234567..." and stops before 令, whose UTF-8 bytes are 8 to 10. "every server fails"
  // answers null with status 0.
  const InputCase cases[] = {
      {"empty config",
       {},
       "启动隧道失败，错误代码: 1",
       false,
       0,
       {{"", ""}},
       0,
       1,
       {"停止分流规则", "  服务器URL: ", "  Token: 空", "StartTunnel 返回结果: 1",
        "启动隧道失败，错误代码: 1", "代理状态设置为：未连接（启动失败）"}},
      {"rule empty text",
       Config(ok, "abcd", ""),
       std::nullopt,
       false,
       2,
       {{"wss://ok.node:443", "abcd"}},
       0,
       0,
       {"启用分流规则", "自动添加端口，最终地址: wss://ok.node:443", "  Token: abcd...",
        "代理状态设置为：已连接"}},
      {"rule path",
       Config(ok, "", rules),
       std::nullopt,
       false,
       2,
       {{"wss://ok.node:443", ""}},
       1,
       0,
       {"启用规则文件: " + rules, "规则文件内容: MATCH,DIRECT\n"}},
      {"rule missing",
       Config(ok, "", missing),
       "读取规则文件失败: ",
       true,
       0,
       std::nullopt,
       0,
       0,
       {}},
      {"rule outside", Config(ok, "", outside), refused, false, 0, std::nullopt, 0, 0, {}},
      {"rule link out", Config(ok, "", link), refused, false, 0, std::nullopt, 0, 0, {}},
      {"server array",
       Config(R"(["wss://ok.a","quic://ok.b:443"])", "", std::nullopt),
       std::nullopt,
       false,
       2,
       {{"wss://ok.a:443", ""}},
       0,
       1,
       {"解析到 2 个服务器地址，使用第一个: wss://ok.a"}},
      {"server array with blanks",
       Config(" \n[\"quic://ok.q\"]\t", "", std::nullopt),
       std::nullopt,
       false,
       2,
       {{"quic://ok.q:443", ""}},
       0,
       1,
       {}},
      {"server empty array",
       Config("[]", "", std::nullopt),
       "启动隧道失败，错误代码: 1",
       false,
       0,
       {{"", ""}},
       0,
       1,
       {"服务器列表为空，使用空字符串"}},
      {"server array of a number",
       Config("[1]", "", std::nullopt),
       "启动隧道失败，错误代码: 1",
       false,
       0,
       {{"[1]", ""}},
       0,
       1,
       {}},
      {"zero byte in server",
       Config(std::string("wss://o\0k", 9), "", std::nullopt),
       "CString 创建失败: nul byte found in provided data at position: 7",
       false,
       0,
       std::nullopt,
       0,
       1,
       {}},
      {"zero byte in token",
       Config(ok, std::string("ab\0", 3), std::nullopt),
       "CString 创建失败: nul byte found in provided data at position: 2",
       false,
       0,
       std::nullopt,
       0,
       1,
       {}},
      {"token across byte 10",
       Config(ok, "01234567令牌", std::nullopt),
       std::nullopt,
       false,
       2,
       {{"wss://ok.node:443", "01234567令牌"}},
       0,
       1,
       {"  Token: 01234567..."}},
      {"every server fails",
       Config("wss://bad.node", "", std::nullopt),
       std::nullopt,
       false,
       0,
       {{"wss://bad.node:443", ""}},
       0,
       1,
       {"未连接到任何服务器，未设置系统代理"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)stop_proxy(ProxyState{});
    const std::size_t before = log_.Messages().size();
    {
      std::lock_guard lock(Calls().mu);
      Calls().starts.clear();
    }
    const int enables = Calls().enable_rule.load();
    const int disables = Calls().disable_rule.load();

    auto answer = start_proxy(c.config, ProxyState{});
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      if (c.prefix) {
        EXPECT_TRUE(answer.error().starts_with(*c.error)) << answer.error();
      } else {
        EXPECT_EQ(answer.error(), *c.error);
      }
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, nullptr);
    }
    EXPECT_EQ(get_connect_status().value(), c.status);
    {
      std::lock_guard lock(Calls().mu);
      if (c.started) {
        // Exactly one StartTunnel call is allowed.
        ASSERT_EQ(Calls().starts.size(), 1u);
        EXPECT_EQ(Calls().starts[0], *c.started);
      } else {
        EXPECT_TRUE(Calls().starts.empty());
      }
    }
    EXPECT_EQ(Calls().enable_rule.load() - enables, c.enables);
    EXPECT_EQ(Calls().disable_rule.load() - disables, c.disables);
    const auto all = log_.Messages();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
    // Every row, including refused ones, first logs the connecting state.
    EXPECT_EQ(lines.front(), "代理状态设置为：连接中");
    // Required lines may appear anywhere among the new lines, and others may appear too.
    for (const auto& line : c.lines) EXPECT_TRUE(Has(lines, line)) << line;
    // The system proxy leaves "direct" exactly when the status is 2. For example, "every server
    // fails" calls StartTunnel and answers null, but its status is 0, so the proxy stays direct.
    EXPECT_EQ(ProxySetting(settings_) != "direct", c.status == 2);
  }
}

}  // namespace
}  // namespace desktop::connect_testing
