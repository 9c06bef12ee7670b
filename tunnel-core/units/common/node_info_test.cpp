/*
 * Tests node-list parsing, node JSON output, and the host and default-port helpers.
 */
#include "units/common/node_info.h"

#include <gtest/gtest.h>

#include "units/common/address.h"

namespace tunnelcore::units {
namespace {

TEST(ParseNodeList, NullEmptyUnknownAndMissingKeys) {
  EXPECT_TRUE(ParseNodeList("null")->empty());
  EXPECT_TRUE(ParseNodeList("[]")->empty());
  // Unknown keys are ignored, and missing keys read as empty strings.
  auto nodes = ParseNodeList(R"([{"param":"p","ws_url":"h:1","extra":3},{"ws_url":"x"},{}])");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].Param, "p");
  EXPECT_EQ((*nodes)[0].WsUrl, "h:1");
  EXPECT_EQ((*nodes)[1].Param, "");
  EXPECT_EQ((*nodes)[1].WsUrl, "x");
  EXPECT_EQ((*nodes)[2].WsUrl, "");
}

TEST(ParseNodeList, RefusesWhatIsNotAListOfNodes) {
  // Covers bad JSON, empty input, a non-array, a non-object item and a non-string field; each must
  // fail with a non-empty message that no longer starts with the library tag.
  for (const char* text : {"not json", "", "{}", "[1]", R"([{"ws_url":5}])"}) {
    auto nodes = ParseNodeList(text);
    ASSERT_FALSE(nodes) << text;
    EXPECT_FALSE(nodes.error().Text().empty());
    EXPECT_FALSE(nodes.error().Text().starts_with("[json.exception")) << nodes.error().Text();
  }
  EXPECT_EQ(ParseNodeList("not json").error().Text(),
            "parse error at line 1, column 2: syntax error while parsing value - invalid "
            "literal; last read: 'no'");
}

// The ordered JSON keeps param before ws_url in the dump.
TEST(NodeInfoJson, ParamThenWsUrl) {
  EXPECT_EQ(NodeInfoJson(NodeInfo{.Param = "p", .WsUrl = "h"}).dump(),
            R"({"param":"p","ws_url":"h"})");
}

TEST(NodeAddress, HostAndDefaultPort) {
  struct Case {
    std::string address, host, dialled;
  };
  // Bracketed IPv6 loses its brackets in the host but keeps them when dialled; the empty address
  // has no host and gets only the default port.
  for (const auto& c : std::vector<Case>{{"example.com", "example.com", "example.com:443"},
                                         {"example.com:8443", "example.com", "example.com:8443"},
                                         {"127.0.0.1:9", "127.0.0.1", "127.0.0.1:9"},
                                         {"[::1]:9", "::1", "[::1]:9"},
                                         {"[::1]", "::1", "[::1]:443"},
                                         {"", "", ":443"}}) {
    EXPECT_EQ(HostOf(c.address), c.host) << c.address;
    EXPECT_EQ(WithDefaultPort(c.address), c.dialled) << c.address;
  }
}

}  // namespace
}  // namespace tunnelcore::units
