/*
 * Exercises RuleProvider end to end: loading rule text into an ordered rule list, then matching
 * targets such as a host, "host:port" or an address literal to an adapter and a description. The
 * Fixture gives every provider it loads the same FakeResolver and the fixture country database, so
 * lookups and their deadlines can be scripted and counted across providers. Each match test checks
 * MatchNetworkRequest against MatchLinear, and the last test compares the two on random rule
 * lists, so the indexed path must reach the same decision as the first-to-last scan.
 */
#include "routerule/provider.h"

#include <gtest/gtest.h>

#include <random>

#include "routerule/test_support.h"

namespace tunnelcore::routerule {
namespace {

using testing::FakeResolver;
using testing::Ips;

struct Fixture {
  // Shared by every provider this fixture loads, so its Calls() and Deadlines() keep adding up
  // across those providers.
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();

  // Records a test failure and returns null when the text does not load, so callers assert
  // non-null before using the result.
  std::unique_ptr<RuleProvider> Load(std::string_view text) {
    auto p = NewRuleProvider(text, {resolver, testing::FixtureCountries()});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }
};

// The description MatchNetworkRequest gives, with adapter DIRECT, when no rule matches.
constexpr std::string_view kNoMatch = "没有匹配的规则";

TEST(LoadRules, CountsEveryLineAndOneBadLineRejectsTheText) {
  testing::LogCapture capture;
  Fixture f;
  auto bad = NewRuleProvider("DOMAIN,a.com,DIRECT\n# note\nFOO,x,DIRECT\nMATCH,PROXY\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Text(),
      "failed to load rules: failed to parse rule 2 [FOO,x,DIRECT]: unsupported rule type FOO");
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ(bad.error().Cause()->Text(),
            "failed to parse rule 2 [FOO,x,DIRECT]: unsupported rule type FOO");
  EXPECT_TRUE(
      capture.Has("WARN", "\"Failed to parse rule 2 [FOO,x,DIRECT]: unsupported rule type FOO\""));

  auto short_line = NewRuleProvider("\r\n\n  \t\nMATCH \r\n");
  ASSERT_FALSE(short_line.has_value());
  EXPECT_EQ(short_line.error().Text(),
            "failed to load rules: rule 3 [MATCH] error: format invalid (less than 2 parts)");
  EXPECT_TRUE(capture.Has("WARN", "\"Rule 3 [MATCH] error: format invalid (less than 2 parts)\""));

  // Empty or comment-only text loads with no rules, and every target then falls to the no-match
  // result.
  auto empty = f.Load("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Rules().empty());
  auto comments = f.Load("# a\n\n   # b, c\n");
  ASSERT_NE(comments, nullptr);
  EXPECT_TRUE(comments->Rules().empty());
  EXPECT_TRUE(capture.Has("INFO", "\"Successfully loaded 0 rules\""));
  EXPECT_EQ(comments->MatchNetworkRequest("example.com"),
            (MatchResult{"DIRECT", std::string(kNoMatch)}));

  // A trailing CR is stripped, but "#" inside a line starts no comment, so the payload keeps " #
  // x".
  auto crlf = f.Load("DOMAIN,a.com,DIRECT\r\nDOMAIN,b.com # x,PROXY\r\n");
  ASSERT_NE(crlf, nullptr);
  ASSERT_EQ(crlf->Rules().size(), 2u);
  EXPECT_EQ(crlf->Rules()[1]->Payload(), "b.com # x");
  EXPECT_TRUE(capture.Has("INFO", "\"Successfully loaded 2 rules\""));
}

TEST(MatchNetworkRequest, Table) {
  Fixture f;
  f.resolver->Set("cn.example", Ips({"1.2.3.4"}));
  f.resolver->Set("us.example", Ips({"8.8.8.8", "1.2.3.4"}));
  f.resolver->Set("lan.example", Ips({"10.9.9.9"}));
  // Order matters: the IP-CIDR 10/8 rule sits before the first GEOIP rule, and DST-PORT can decide
  // before any lookup happens.
  auto p = f.Load(
      "DOMAIN-SUFFIX,example.com,DIRECT\n"
      "DOMAIN,Exact.Org,EXACT\n"
      "DOMAIN-KEYWORD,tracker,REJECTISH\n"
      "DOMAIN-SUFFIX,work.net,DIRECT # work\n"
      "IP-CIDR,10.0.0.0/8,LANCIDR\n"
      "IP-CIDR6,2001:db8::/32,V6CIDR\n"
      "DST-PORT,8443,ALTPORT\n"
      "GEOIP,CN,DIRECT\n"
      "IP-CIDR,8.8.8.0/24,AFTERGEO\n"
      "MATCH,PROXY\n");
  ASSERT_NE(p, nullptr);
  struct Case {
    const char* target;
    const char* adapter;
    const char* description;
  } cases[] = {
      {"a.example.com", "DIRECT", "Type=DomainSuffix, Payload=example.com, Adapter=DIRECT"},
      {"example.com", "DIRECT", "Type=DomainSuffix, Payload=example.com, Adapter=DIRECT"},
      {"a.example.com:443", "DIRECT", "Type=DomainSuffix, Payload=example.com, Adapter=DIRECT"},
      {"exact.org", "EXACT", "Type=Domain, Payload=exact.org, Adapter=EXACT"},
      {"ads.tracker.io", "REJECTISH", "Type=DomainKeyword, Payload=tracker, Adapter=REJECTISH"},
      {"x.work.net", "DIRECT # work", "Type=DomainSuffix, Payload=work.net, Adapter=DIRECT # work"},
      {"10.1.2.3", "LANCIDR", "Type=IPCIDR, Payload=10.0.0.0/8, Adapter=LANCIDR"},
      {"10.1.2.3:80", "LANCIDR", "Type=IPCIDR, Payload=10.0.0.0/8, Adapter=LANCIDR"},
      {"2001:db8::1", "V6CIDR", "Type=IPCIDR, Payload=2001:db8::/32, Adapter=V6CIDR"},
      {"[2001:db8::1]:443", "V6CIDR", "Type=IPCIDR, Payload=2001:db8::/32, Adapter=V6CIDR"},
      {"host.invalid:8443", "ALTPORT", "Type=DstPort, Payload=8443, Adapter=ALTPORT"},
      // A name resolving into 10/8 does not meet the IP-CIDR rule before the GEOIP rule, but
      // its resolved address reaches the rules after it.
      {"lan.example", "PROXY", "Type=Match, Payload=, Adapter=PROXY"},
      {"cn.example", "DIRECT", "Type=GeoIP, Payload=CN, Adapter=DIRECT"},
      {"us.example", "AFTERGEO", "Type=IPCIDR, Payload=8.8.8.0/24, Adapter=AFTERGEO"},
      {"1.2.3.4", "DIRECT", "Type=GeoIP, Payload=CN, Adapter=DIRECT"},
      {"8.8.8.8", "AFTERGEO", "Type=IPCIDR, Payload=8.8.8.0/24, Adapter=AFTERGEO"},
      {"unknown.example", "PROXY", "Type=DNSerror, Payload=unknown.example, Adapter=PROXY"},
      {"A.EXAMPLE.COM", "PROXY", "Type=DNSerror, Payload=A.EXAMPLE.COM, Adapter=PROXY"},
  };
  // The indexed match and the plain scan must give the same adapter and description for each
  // target.
  for (const auto& c : cases) {
    EXPECT_EQ(p->MatchNetworkRequest(c.target), (MatchResult{c.adapter, c.description}))
        << c.target;
    EXPECT_EQ(p->MatchLinear(c.target), (MatchResult{c.adapter, c.description})) << c.target;
  }
}

TEST(MatchNetworkRequest, NoRuleMatchedGoesDirect) {
  Fixture f;
  // IPSET never matches, and SRC-IP-CIDR finds no source address for a bare host, so nothing
  // matches and the result is DIRECT with kNoMatch, not an error.
  auto p = f.Load("DOMAIN-SUFFIX,example.com,PROXY\nIPSET,x,PROXY\nSRC-IP-CIDR,0.0.0.0/0,PROXY\n");
  EXPECT_EQ(p->MatchNetworkRequest("other.org"), (MatchResult{"DIRECT", std::string(kNoMatch)}));
}

TEST(MatchNetworkRequest, PortTextThatDoesNotParseIsOnlyLogged) {
  testing::LogCapture capture;
  Fixture f;
  // Unparseable or out-of-range port text is only logged, and the DST-PORT rule for 0 still
  // matches these targets.
  auto p = f.Load("DST-PORT,0,ZERO\n");
  EXPECT_EQ(p->MatchNetworkRequest("a.com:http").adapter, "ZERO");
  EXPECT_TRUE(capture.Has(
      "WARN",
      "\"Failed to parse port 'http' from target 'a.com:http': strconv.ParseUint: parsing "
      "\\\"http\\\": invalid syntax\""));
  EXPECT_EQ(p->MatchNetworkRequest("a.com:70000").adapter, "ZERO");
  EXPECT_TRUE(capture.Has(
      "WARN",
      "\"Failed to parse port '70000' from target 'a.com:70000': strconv.ParseUint: parsing "
      "\\\"70000\\\": value out of range\""));
}

TEST(MatchNetworkRequest, ResolverFailureTimeoutAndZeroAddressEndTheMatch) {
  testing::LogCapture capture;
  Fixture f;
  f.resolver->Set("slow.example", std::unexpected(Error("lookup slow.example: i/o timeout",
                                                        Error::Kind::kTimeout)));
  f.resolver->Set("zero.example", Ips({"0.0.0.0", "1.2.3.4"}));
  f.resolver->Set("zero6.example", Ips({"::"}));
  f.resolver->Set("none.example", std::vector<IP>{});
  auto p = f.Load("GEOIP,JP,DIRECT\nMATCH,DIRECT\n");
  // A failed or timed-out lookup ends the match at the GEOIP rule with PROXY and DNSerror, even
  // though MATCH,DIRECT follows.
  EXPECT_EQ(p->MatchNetworkRequest("slow.example"),
            (MatchResult{"PROXY", "Type=DNSerror, Payload=slow.example, Adapter=PROXY"}));
  EXPECT_TRUE(capture.Has(
      "WARN", "\"DNS lookup for 'slow.example' failed: lookup slow.example: i/o timeout\""));
  EXPECT_EQ(p->MatchNetworkRequest("zero.example"),
            (MatchResult{"PROXY", "Type=DNSempty, Payload=zero.example, Adapter=PROXY"}));
  EXPECT_TRUE(capture.Has("WARN", "\"DNS lookup for 'zero.example' returned zero IP\""));
  EXPECT_EQ(p->MatchNetworkRequest("zero6.example").description,
            "Type=DNSempty, Payload=zero6.example, Adapter=PROXY");
  EXPECT_EQ(p->MatchNetworkRequest("none.example").description,
            "Type=DNSerror, Payload=none.example, Adapter=PROXY");
  // Address texts resolve to themselves, without the resolver.
  auto before = f.resolver->Calls().size();
  // Literal addresses skip the resolver, which leaves the call count unchanged. The zero address
  // is still DNSempty.
  EXPECT_EQ(p->MatchNetworkRequest("0.0.0.0").description,
            "Type=DNSempty, Payload=0.0.0.0, Adapter=PROXY");
  EXPECT_EQ(p->MatchNetworkRequest("2001:db8::1").adapter, "DIRECT");
  EXPECT_EQ(f.resolver->Calls().size(), before);
}

TEST(MatchNetworkRequest, EveryGeoipRuleResolvesWithinOneSharedDeadline) {
  Fixture f;
  f.resolver->Set("us.example", Ips({"8.8.8.8"}));
  // The host is looked up once per GEOIP rule reached. The lowercase "us" still matches because
  // GEOIP compares codes case-insensitively.
  auto p = f.Load("GEOIP,CN,DIRECT\nDOMAIN,x.org,X\nGEOIP,JP,DIRECT\nGEOIP,us,USA\n");
  auto start = Clock::now();
  EXPECT_EQ(p->MatchNetworkRequest("us.example").adapter, "USA");
  auto deadlines = f.resolver->Deadlines();
  ASSERT_EQ(deadlines.size(), 3u);
  EXPECT_EQ(deadlines[0], deadlines[1]);
  EXPECT_EQ(deadlines[0], deadlines[2]);
  // Brackets the shared deadline at one second after the match began: no earlier than start plus
  // one second, no later than the return plus one second.
  EXPECT_GE(deadlines[0], start + std::chrono::milliseconds(1000));
  EXPECT_LE(deadlines[0], Clock::now() + std::chrono::milliseconds(1000));
  // A rule before the first GEOIP rule decides without any lookup.
  auto q = f.Load("DOMAIN,x.org,X\nGEOIP,CN,DIRECT\n");
  EXPECT_EQ(q->MatchNetworkRequest("x.org").adapter, "X");
  // Still three, because this provider shares the fixture's resolver with the first one and made
  // no call of its own.
  EXPECT_EQ(f.resolver->Calls().size(), 3u);
}

TEST(SystemResolver, AnswersLocalhostAndFailsPastItsDeadline) {
  // Uses the host's own resolver, so localhost must come back as a loopback address in either
  // family.
  auto resolver = SystemResolver();
  auto ips = resolver->LookupIP("localhost", Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(ips.has_value()) << ips.error().Text();
  bool loopback = false;
  for (const IP& ip : *ips)
    loopback = loopback || ip == *IP::Parse("127.0.0.1") || ip == *IP::Parse("::1");
  EXPECT_TRUE(loopback);
  // A deadline already passed fails as a timeout before any lookup starts.
  auto late = resolver->LookupIP("localhost", Clock::now() - std::chrono::milliseconds(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "lookup localhost: i/o timeout");
  EXPECT_TRUE(late.error().IsTimeout());
  EXPECT_EQ(resolver->LookupIP("", Clock::now() + std::chrono::seconds(1)).error().Text(),
            "lookup : no such host");
}

// The index must decide exactly as the plain scan does: random lists of every kind, random hosts.
TEST(MatchNetworkRequest, IndexAgreesWithLinearScan) {
  // A fixed seed makes every run build the same rule lists and targets, so a failure reproduces.
  std::mt19937 rng(12345);
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "example", "cn", "x"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto name = [&] {
    std::string s = pick(labels);
    int parts = static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; ++i) s += "." + pick(labels);
    return s;
  };
  const std::vector<std::string> cidrs = {"10.0.0.0/8", "10.1.0.0/16",   "1.2.3.0/24", "0.0.0.0/0",
                                          "8.8.8.8/32", "2001:db8::/32", "::/0",       "1.0.0.0/8"};
  Fixture f;
  // Single labels other than cn, example and b resolve to 10.2.2.2. Longer names other than a.cn
  // have no entry and take the lookup-failure path.
  f.resolver->Set("cn", Ips({"1.2.3.4"}));
  f.resolver->Set("a.cn", Ips({"10.1.2.3"}));
  f.resolver->Set("example", Ips({"8.8.8.8"}));
  f.resolver->Set("b", Ips({"2001:db8::5"}));
  for (const auto& l : labels) {
    if (l != "cn" && l != "example" && l != "b") f.resolver->Set(l, Ips({"10.2.2.2"}));
  }
  for (int round = 0; round < 60; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      std::string adapter = "R" + std::to_string(i);
      // Nine-way pick in which DOMAIN-SUFFIX has two slots. The last slot writes a MATCH line only
      // one time in four and otherwise adds nothing.
      switch (rng() % 9) {
        case 0:
          text += "DOMAIN," + name() + "," + adapter + "\n";
          break;
        case 1:
        case 2:
          text += "DOMAIN-SUFFIX," + name() + "," + adapter + "\n";
          break;
        case 3:
          text += "DOMAIN-KEYWORD," + pick(labels) + "," + adapter + "\n";
          break;
        case 4:
          text += "IP-CIDR," + pick(cidrs) + "," + adapter + "\n";
          break;
        case 5:
          text += "GEOIP," + pick(std::vector<std::string>{"CN", "US", "JP", "LAN"}) + "," +
                  adapter + "\n";
          break;
        case 6:
          text += "DST-PORT," + pick(std::vector<std::string>{"0", "443"}) + "," + adapter + "\n";
          break;
        case 7:
          // PROCESS-NAME "." matches requests without a process path, since the base name of an
          // empty path is ".".
          text += "PROCESS-NAME,.," + adapter + "\n";
          break;
        default:
          if (rng() % 4 == 0) text += "MATCH," + adapter + "\n";
      }
    }
    auto p = f.Load(text);
    ASSERT_NE(p, nullptr);
    for (int q = 0; q < 40; ++q) {
      // One target in five is an address literal, and one in four gets ":443", which reaches
      // DST-PORT and the port-stripping path.
      std::string target = rng() % 5 == 0
                               ? pick(std::vector<std::string>{"10.1.2.3", "1.2.3.4", "8.8.8.8",
                                                               "2001:db8::1", "9.9.9.9"})
                               : name();
      if (rng() % 4 == 0) target += ":443";
      ASSERT_EQ(p->MatchNetworkRequest(target), p->MatchLinear(target))
          << text << "target " << target;
    }
  }
}

}  // namespace
}  // namespace tunnelcore::routerule
