/*
 * Checks rule parsing and matching at two levels. Whole one-line texts are loaded through
 * RuleProvider to test field splitting, normalized payloads and load errors. Single rules are
 * built with ParseRule and matched against hand-built Metadata. Further tests pin down BaseName
 * and the text names of rule and connection types.
 */
#include "parser.h"

#include <gtest/gtest.h>

#include "geoip.h"
#include "ipcidr.h"
#include "process.h"
#include "routerule/provider.h"
#include "routerule/test_support.h"

namespace tunnelcore::routerule::rule {
namespace {

using constant::RuleType;

// One rule line, loaded as a whole text: the kind, payload and adapter it makes, or the load error.
struct ParseCase {
  // The rule text exactly as written, surrounding spaces included.
  std::string line;
  RuleType type;
  std::string payload;
  std::string adapter;
  std::string error = "";  // non-empty: the load fails with this text
};

TEST(ParseRule, LineTable) {
  // The rows show the splitting rules. Fields are trimmed and empty ones dropped, so
  // "DOMAIN,,example.com,DIRECT" reads as three fields and "DOMAIN, ," as one. A two-field line
  // leaves the adapter empty, and fields after the adapter are parameters. Ports accept leading
  // zeros but no sign and nothing above 65535, and IP-CIDR needs a prefix length.
  const ParseCase cases[] = {
      {"  DOMAIN-SUFFIX , Example.COM , DIRECT  ", RuleType::DomainSuffix, "example.com", "DIRECT"},
      {"DOMAIN,,example.com,DIRECT", RuleType::Domain, "example.com", "DIRECT"},
      {"DOMAIN-SUFFIX,example.com,DIRECT # work", RuleType::DomainSuffix, "example.com",
       "DIRECT # work"},
      {"DOMAIN-KEYWORD,GooGle", RuleType::DomainKeyword, "google", ""},
      {"DOMAIN,\xC3\x84pfel.DE,PROXY,extra,params", RuleType::Domain, "\xC3\xA4pfel.de", "PROXY"},
      {"GEOIP,cn,DIRECT", RuleType::GEOIP, "cn", "DIRECT"},
      {"GEOIP,LAN,DIRECT,no-resolve", RuleType::GEOIP, "LAN", "DIRECT"},
      {"IP-CIDR,10.1.2.3/8,DIRECT", RuleType::IPCIDR, "10.0.0.0/8", "DIRECT"},
      {"IP-CIDR6,2001:DB8::1/32,PROXY,no-resolve", RuleType::IPCIDR, "2001:db8::/32", "PROXY"},
      {"IP-CIDR6,192.168.0.0/16,DIRECT", RuleType::IPCIDR, "192.168.0.0/16", "DIRECT"},
      {"SRC-IP-CIDR,192.168.1.0/24,DIRECT", RuleType::SrcIPCIDR, "192.168.1.0/24", "DIRECT"},
      {"SRC-PORT,0,DIRECT", RuleType::SrcPort, "0", "DIRECT"},
      {"DST-PORT,00443,DIRECT", RuleType::DstPort, "443", "DIRECT"},
      {"INBOUND-PORT,65535,DIRECT", RuleType::InboundPort, "65535", "DIRECT"},
      {"PROCESS-NAME,Curl,DIRECT", RuleType::Process, "Curl", "DIRECT"},
      {"PROCESS-PATH,/usr/bin/Curl,DIRECT", RuleType::ProcessPath, "/usr/bin/Curl", "DIRECT"},
      {"IPSET,china,DIRECT", RuleType::IPSet, "china", "DIRECT"},
      {"MATCH,DIRECT", RuleType::MATCH, "", "DIRECT"},
      {"MATCH,A,B", RuleType::MATCH, "", "A"},
      {"DST-PORT,65536,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [DST-PORT,65536,DIRECT]: payload error"},
      {"DST-PORT,-1,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [DST-PORT,-1,DIRECT]: payload error"},
      {"SRC-PORT,+1,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [SRC-PORT,+1,DIRECT]: payload error"},
      {"IP-CIDR,10.0.0.0,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [IP-CIDR,10.0.0.0,DIRECT]: payload error"},
      {"IP-CIDR,10.0.0.0/33,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [IP-CIDR,10.0.0.0/33,DIRECT]: payload error"},
      {"RULE-SET,x,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [RULE-SET,x,DIRECT]: unsupported rule type RULE-SET"},
      {"SCRIPT,x,DIRECT",
       {},
       "",
       "",
       "failed to parse rule 0 [SCRIPT,x,DIRECT]: unsupported rule type SCRIPT"},
      {"domain,example.com",
       {},
       "",
       "",
       "failed to parse rule 0 [domain,example.com]: unsupported rule type domain"},
      {"MATCH", {}, "", "", "rule 0 [MATCH] error: format invalid (less than 2 parts)"},
      {"DOMAIN, ,", {}, "", "", "rule 0 [DOMAIN, ,] error: format invalid (less than 2 parts)"},
  };
  testing::LogCapture capture;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    ProviderOptions options;
    // Each line gets its own provider and resolver. No country database is passed, and loading a
    // GEOIP line does not need one.
    options.resolver = std::make_shared<testing::FakeResolver>();
    // Alone in its text, the line is rule 0 in every error message.
    RuleProvider provider(c.line, options);
    auto loaded = provider.LoadRules();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Text(), c.error);
      // A failed load leaves the provider's rule list empty.
      EXPECT_TRUE(provider.Rules().empty());
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    ASSERT_EQ(provider.Rules().size(), 1u);
    const Rule& r = *provider.Rules()[0];
    EXPECT_EQ(r.RuleType(), c.type);
    EXPECT_EQ(r.Payload(), c.payload);
    EXPECT_EQ(r.Adapter(), c.adapter);
  }
}

TEST(ParseRule, NoResolveIsRecordedWhereItIsKnown) {
  // Parameter spans as ParseRule receives them; only the exact lower-case spelling counts.
  std::string_view with[] = {"x", "no-resolve"};
  std::string_view upper[] = {"NO-RESOLVE"};
  EXPECT_TRUE(HasNoResolve(with));
  EXPECT_FALSE(HasNoResolve(upper));
  auto cidr = ParseRule("IP-CIDR", "1.0.0.0/8", "DIRECT", with);
  // Unwraps the Result and then the rule pointer. The keyword fixes the concrete class the cast
  // names.
  EXPECT_TRUE(static_cast<const IPCIDR&>(**cidr).NoResolveIP());
  auto src = ParseRule("SRC-IP-CIDR", "1.0.0.0/8", "DIRECT", {});
  EXPECT_TRUE(static_cast<const IPCIDR&>(**src).NoResolveIP());
  EXPECT_TRUE(static_cast<const IPCIDR&>(**src).IsSourceIP());
  auto geo = ParseRule("GEOIP", "CN", "DIRECT", upper);
  EXPECT_FALSE(static_cast<const GEOIP&>(**geo).NoResolveIP());
}

TEST(RuleMatch, KindsAgainstMetadata) {
  // The fixture database supplies the country codes the GEOIP cases expect.
  auto countries = testing::FixtureCountries();
  ASSERT_NE(countries, nullptr);
  auto make = [&](std::string_view type, std::string_view payload) {
    auto r = ParseRule(type, payload, "DIRECT", {}, countries.get());
    EXPECT_TRUE(r.has_value()) << type << " " << payload;
    return std::move(*r);
  };
  auto host = [](const char* h) {
    Metadata m;
    m.Host = h;
    return m;
  };
  auto dst = [](const char* ip) {
    Metadata m;
    m.DstIP = IP::Parse(ip);
    return m;
  };
  struct Case {
    std::string_view type, payload;
    Metadata m;
    bool want;
  };
  Metadata with_path;
  with_path.ProcessPath = "/usr/bin/CURL";
  Metadata with_ports;
  with_ports.SrcPort = 5;
  with_ports.DstPort = 443;
  with_ports.OriginDst = constant::AddrPort{*IP::Parse("1.1.1.1"), 7890};
  // IPv4-mapped IPv6 addresses meet IPv4 networks and countries. Metadata with only a host has no
  // address, so address rules fail on it. Unset ports read as 0, so rules for port 0 match.
  // INBOUND-PORT reads OriginDst's port. Process names and paths compare without regard to case,
  // and a path rule needs the whole path. SRC-IP-CIDR ignores the destination.
  const Case cases[] = {
      {"DOMAIN", "example.com", host("example.com"), true},
      {"DOMAIN", "example.com", host("Example.com"), false},  // hosts compared as they come
      {"DOMAIN-SUFFIX", "example.com", host("example.com"), true},
      {"DOMAIN-SUFFIX", "example.com", host("a.example.com"), true},
      {"DOMAIN-SUFFIX", "example.com", host("badexample.com"), false},
      {"DOMAIN-SUFFIX", "example.com", host("example.com.cn"), false},
      {"DOMAIN-KEYWORD", "goog", host("www.google.com"), true},
      {"DOMAIN-KEYWORD", "goog", host("www.gogle.com"), false},
      {"GEOIP", "cn", dst("1.2.3.4"), true},
      {"GEOIP", "CN", dst("::ffff:1.2.3.4"), true},
      {"GEOIP", "CN", dst("8.8.8.8"), false},
      {"GEOIP", "jp", dst("2001:db8::1"), true},
      {"GEOIP", "US", dst("9.9.9.9"), false},   // not in the database
      {"GEOIP", "CN", host("1.2.3.4"), false},  // no address
      {"GEOIP", "lan", dst("192.168.1.1"), true},
      {"GEOIP", "LAN", dst("127.0.0.1"), false},
      {"GEOIP", "Lan", dst("fd12::1"), true},
      {"GEOIP", "LAN", host("192.168.1.1"), false},
      {"GEOIP", "PRIVATE", dst("10.1.1.1"), true},
      {"IP-CIDR", "10.0.0.0/8", dst("10.1.2.3"), true},
      {"IP-CIDR", "10.0.0.0/8", dst("::ffff:10.1.2.3"), true},
      {"IP-CIDR", "10.0.0.0/8", host("10.1.2.3"), false},
      {"IP-CIDR6", "2001:db8::/32", dst("2001:db8::1"), true},
      {"SRC-IP-CIDR", "10.0.0.0/8", dst("10.1.2.3"), false},
      {"SRC-PORT", "0", host("x"), true},
      {"SRC-PORT", "5", with_ports, true},
      {"DST-PORT", "443", with_ports, true},
      {"DST-PORT", "80", with_ports, false},
      {"INBOUND-PORT", "7890", with_ports, true},
      {"INBOUND-PORT", "0", host("x"), true},
      {"PROCESS-NAME", ".", host("x"), true},
      {"PROCESS-NAME", "curl", with_path, true},
      {"PROCESS-NAME", "curl", host("x"), false},
      {"PROCESS-PATH", "/usr/bin/curl", with_path, true},
      {"PROCESS-PATH", "/usr/bin", with_path, false},
      {"IPSET", "china", dst("1.2.3.4"), false},
      {"MATCH", "x", host(""), true},
  };
  for (const Case& c : cases) {
    // On failure the message prints the Metadata as JSON, showing which fields were set.
    EXPECT_EQ(make(c.type, c.payload)->Match(c.m), c.want)
        << c.type << "," << c.payload << " vs " << constant::ToJson(c.m).dump();
  }
}

TEST(BaseName, LikeAPathsLastElement) {
  // An empty path gives ".", which is why PROCESS-NAME "." matches requests without a process
  // path.
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("/usr/bin/curl"), "curl");
  // Trailing slashes are dropped before the last element is taken.
  EXPECT_EQ(BaseName("/usr/bin/"), "bin");
  EXPECT_EQ(BaseName("curl"), "curl");
}

TEST(RuleType, TextForms) {
  EXPECT_EQ(constant::String(RuleType::GEOIP), "GeoIP");
  EXPECT_EQ(constant::String(RuleType::MATCH), "Match");
  EXPECT_EQ(constant::String(RuleType::IPSet), "IPSet");
  // Casts to values without a name, above or below the named ones, print as "Unknown" rather than
  // failing.
  EXPECT_EQ(constant::String(static_cast<RuleType>(13)), "Unknown");
  EXPECT_EQ(constant::String(static_cast<RuleType>(-1)), "Unknown");
  EXPECT_EQ(constant::String(static_cast<constant::Type>(3)), "HTTP Connect");
  EXPECT_EQ(constant::String(static_cast<constant::Type>(0)), "Unknown");
}

}  // namespace
}  // namespace tunnelcore::routerule::rule
