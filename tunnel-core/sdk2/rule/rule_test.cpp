/*
 * Tests for the rule facade: the fallback answer with no active set, enabling, matching and
 * disabling, a failed enable that drops the old set and raises one "rule_error" event, and matches
 * that race set replacement. The active rule set is shared by the whole process, so each test
 * first brings it to a known state with DisableRule or EnableRule.
 */
#include "rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "routerule/test_support.h"

namespace tunnelcore::rule {
namespace {

TEST(RuleFacade, NoRuleSetGoesThroughTheTunnel) {
  DisableRule();
  // With no active set, the adapter and the description are both "PROXY", with no rule text behind
  // them.
  EXPECT_EQ(Match("example.com"), (MatchResult{"PROXY", "PROXY"}));
}

TEST(RuleFacade, EnableMatchDisable) {
  routerule::testing::LogCapture log;
  ASSERT_TRUE(EnableRule("DOMAIN-SUFFIX,example.com,DIRECT\nMATCH,PROXY\n").has_value());
  EXPECT_EQ(Match("a.example.com"),
            (MatchResult{"DIRECT", "Type=DomainSuffix, Payload=example.com, Adapter=DIRECT"}));
  // A host that no earlier rule covers falls to MATCH, whose description shows an empty payload.
  EXPECT_EQ(Match("other.org"), (MatchResult{"PROXY", "Type=Match, Payload=, Adapter=PROXY"}));
  // An active but empty set sends everything direct.
  ASSERT_TRUE(EnableRule("# nothing\n").has_value());
  EXPECT_EQ(Match("other.org").adapter, "DIRECT");
  DisableRule();
  // After DisableRule the host that matched DIRECT a moment ago gets the no-set answer again.
  EXPECT_EQ(Match("a.example.com"), (MatchResult{"PROXY", "PROXY"}));
}

TEST(RuleFacade, AFailedEnableLeavesNoRuleSetAndTellsTheHost) {
  routerule::testing::LogCapture log;
  routerule::testing::ScopedEvents events;
  ASSERT_TRUE(EnableRule("MATCH,DIRECT\n").has_value());
  // The rule number counts from zero: FOO, on the third line, is reported as rule 2.
  auto failed = EnableRule("DOMAIN,a.com,DIRECT\nMATCH,DIRECT\nFOO,x,DIRECT\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().Text(),
      "failed to load rules: failed to parse rule 2 [FOO,x,DIRECT]: unsupported rule type FOO");
  auto got = events->All();
  // Only the failed enable raises an event; the successful one before it raises none.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "rule_error");
  EXPECT_EQ(got[0].second,
            "Failed to create rule provider: failed to load rules: failed to parse rule 2 "
            "[FOO,x,DIRECT]: unsupported rule type FOO");
  // The earlier MATCH,DIRECT set is gone as well, so a.com gets the PROXY fallback instead of
  // DIRECT.
  EXPECT_EQ(Match("a.com"), (MatchResult{"PROXY", "PROXY"}));
}

// Replacing the set while connections match: every answer comes whole from one set or none.
TEST(RuleFacade, EnableAndDisableRaceMatchCleanly) {
  routerule::testing::LogCapture log;
  std::atomic<bool> stop{false};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; ++t) {
    matchers.emplace_back([&] {
      while (!stop.load()) {
        MatchResult r = Match("a.example.com");
        // Exactly three answers are whole: no set, the even-round set, and the odd-round set; an
        // adapter from one set paired with a description from another would fail.
        bool ok =
            r == MatchResult{"PROXY", "PROXY"} ||
            r == MatchResult{"DIRECT", "Type=DomainSuffix, Payload=example.com, Adapter=DIRECT"} ||
            r == MatchResult{"X", "Type=Domain, Payload=a.example.com, Adapter=X"};
        EXPECT_TRUE(ok) << r.adapter << " " << r.description;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(EnableRule(i % 2 == 0 ? "DOMAIN-SUFFIX,example.com,DIRECT\n"
                                      : "DOMAIN,a.example.com,X\nMATCH,PROXY\n")
                    .has_value());
    // Disabling in rounds 0, 7, 14 and so on lets the matchers also see the no-set answer.
    if (i % 7 == 0) DisableRule();
  }
  stop = true;
  for (auto& t : matchers) t.join();
  // Leaves no active set behind for the tests that follow.
  DisableRule();
}

}  // namespace
}  // namespace tunnelcore::rule
