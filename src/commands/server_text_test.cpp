/*
 * Tests the server text rules. ensure_port_for_url is checked over single, listed, IPv6, query and
 * schemeless entries. ServerTextFromConfig is checked for its choice between an array's first
 * element and the whole text, including the exact log messages of each case.
 */
#include "server_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/testing/log_capture.h"

namespace desktop {
namespace {

TEST(EnsurePortForUrl, EachEntryWithoutAPortGetsTheDefaultAfterItsAuthority) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"wss://a", "wss://a:443"},
      {"wss://a:8443", "wss://a:8443"},
      {"wss://a:", "wss://a:443"},
      {"wss://a,wss://b:8443", "wss://a:443,wss://b:8443"},
      {"wss://a:8443,wss://b", "wss://a:8443,wss://b:443"},
      {"wss://[::1]:443", "wss://[::1]:443"},
      {"wss://[::1]", "wss://[::1]:443"},
      {"wss://[::1]:", "wss://[::1]:443"},
      {"quic://a,quic://b", "quic://a:443,quic://b:443"},
      {"quic://h?k=v", "quic://h:443?k=v"},
      {"quic://h:8443?k=v", "quic://h:8443?k=v"},
      {"wss://h/path?x=1:2", "wss://h:443/path?x=1:2"},
      {"quic://user@h", "quic://user@h:443"},
      {"node-a", "node-a"},
      {"node-a:443,wss://b", "node-a:443,wss://b:443"},
      {"wss://a, wss://b", "wss://a:443, wss://b:443"},
      {"wss://a,,", "wss://a:443,,"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_port_for_url(c.in), c.out) << c.in;
}

TEST(ServerText, ArrayGivesItsFirstElementAnythingElseIsUsedWhole) {
  struct Case {
    std::string server;
    std::string text;
    std::vector<std::string> log;
  };
  // The second case trims a tab, a newline and an ideographic space around the array; an empty
  // array, spaced or not, gives "" with its own log line.
  const Case cases[] = {
      {R"(["wss://a","quic://b:443"])",
       "wss://a:443",
       {"解析到 2 个服务器地址，使用第一个: wss://a", "自动添加端口，最终地址: wss://a:443"}},
      {" \t[\"wss://a:8443\"]\u3000\n",
       "wss://a:8443",
       {"解析到 1 个服务器地址，使用第一个: wss://a:8443"}},
      {"[]", "", {"服务器列表为空，使用空字符串"}},
      {" [ ] ", "", {"服务器列表为空，使用空字符串"}},
      {"wss://a:8443,wss://b",
       "wss://a:8443,wss://b:443",
       {"自动添加端口，最终地址: wss://a:8443,wss://b:443"}},
      {"wss://a:8443", "wss://a:8443", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case means each expected list holds only that case's lines.
    testing::LogCapture log;
    EXPECT_EQ(ServerTextFromConfig(c.server), c.text) << c.server;
    EXPECT_EQ(log.Messages(), c.log) << c.server;
  }
}

TEST(ServerText, TextThatDoesNotReadAsAnArrayOfTextsIsUsedWhole) {
  // Each text has brackets at both ends but is not an array of strings, so the parse fails and the
  // whole text is used; only text containing "://" gains ports.
  for (const std::string server : {"[1]", "[wss://a]", R"(["wss://a", 2])"}) {
    testing::LogCapture log;
    EXPECT_EQ(ServerTextFromConfig(server),
              server.find("://") == std::string::npos ? server : ensure_port_for_url(server));
    const auto messages = log.Messages();
    ASSERT_FALSE(messages.empty()) << server;
    EXPECT_TRUE(messages[0].starts_with("JSON解析失败，当作普通字符串处理: ")) << messages[0];
  }
}

}  // namespace
}  // namespace desktop
