#include "cloudflare_ip/candidates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "desktop/testing/log_capture.h"

namespace cloudflare_ip {
namespace {

std::uint32_t ToU32(const std::string& ip) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  return ntohl(a.s_addr);
}

// The index of the range holding ip, or -1.
int RangeOf(const std::string& ip, const std::vector<std::string>& ranges) {
  const std::uint32_t a = ToU32(ip);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto slash = ranges[i].find('/');
    const std::uint32_t net = ToU32(ranges[i].substr(0, slash));
    const int prefix = std::stoi(ranges[i].substr(slash + 1));
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if ((a & mask) == (net & mask)) return static_cast<int>(i);
  }
  return -1;
}

TEST(GetIpsToTestTest, SizesSharesAndMembershipAcrossMaxIps) {
  const CandidateTables tables = DefaultCandidateTables();
  ASSERT_EQ(tables.builtin_ips.size(), 18u);
  ASSERT_EQ(tables.ranges.size(), 15u);
  const std::set<std::string> builtins(tables.builtin_ips.begin(), tables.builtin_ips.end());

  for (std::size_t max_ips : {0u, 10u, 18u, 19u, 32u, 50u, 100u, 5000u}) {
    SCOPED_TRACE(max_ips);
    const auto list = GetIpsToTest(max_ips, tables, OsSeededRandom());
    EXPECT_EQ(list.size(), max_ips);
    const std::set<std::string> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), list.size()) << "duplicates";

    const std::size_t present = std::count_if(builtins.begin(), builtins.end(),
                                              [&](const auto& ip) { return unique.contains(ip); });
    EXPECT_EQ(present, std::min<std::size_t>(max_ips, 18));

    const std::size_t quota = max_ips > 18 ? (max_ips - 18) / 15 : 0;
    std::map<int, std::size_t> share;
    for (const auto& ip : list) {
      if (builtins.contains(ip)) continue;
      const int range = RangeOf(ip, tables.ranges);
      ASSERT_GE(range, 0) << ip << " lies in no range";
      ++share[range];
    }
    for (const auto& [range, n] : share) EXPECT_LE(n, quota + 1) << tables.ranges[range];
    if (max_ips <= 18) {
      EXPECT_TRUE(share.empty());
    }
  }
}

TEST(GetIpsToTestTest, LogsTheCount) {
  desktop::testing::LogCapture log;
  EXPECT_TRUE(get_ips_to_test(0).empty());
  EXPECT_EQ(log.Count("INFO", desktop::log::kCloudflareIp, "Generated 0 unique IPs for testing"),
            1u);
}

TEST(GetIpsToTestTest, UsesTheTablesSetInCode) {
  SetCandidateTables({{"127.0.0.2", "127.0.0.3"}, {"127.0.1.0/24"}});
  const auto list = get_ips_to_test(6);
  SetCandidateTables(DefaultCandidateTables());
  ASSERT_EQ(list.size(), 6u);
  for (const auto& ip : list) EXPECT_TRUE(ip.starts_with("127.0.0.") || ip.starts_with("127.0.1."));
}

// A generator that replays the given numbers, counting the draws.
struct Replay {
  std::vector<std::uint32_t> values;
  std::shared_ptr<std::size_t> draws = std::make_shared<std::size_t>(0);
  RandomSource Source() const {
    return [values = values, draws = draws] { return values[(*draws)++ % values.size()]; };
  }
};

TEST(DrawRangeTest, OffsetsZeroAndTheTopTwoAreNeverDrawn) {
  // m = 1023 for a /22: 0 and 1023 give offset 0, 1022 and 2045 give m - 1.
  Replay replay{{0, 1022, 1023, 2045, 1, 1, 5}};
  const auto drawn = DrawRange("103.31.4.0/22", 5, 7, replay.Source());
  EXPECT_EQ(drawn, (std::vector<std::string>{"103.31.4.1", "103.31.4.5"}));
  EXPECT_EQ(*replay.draws, 7u) << "every draw counts as a try";

  // Drawing until the range is exhausted: every offset from 1 to 1021 and nothing else.
  const auto all = DrawRange("103.31.4.0/22", 5000, 200000, OsSeededRandom());
  const std::set<std::string> unique(all.begin(), all.end());
  EXPECT_EQ(all.size(), 1021u);
  EXPECT_EQ(unique.size(), 1021u);
  for (const char* never : {"103.31.4.0", "103.31.7.254", "103.31.7.255"}) {
    EXPECT_FALSE(unique.contains(never)) << never;
  }
}

TEST(DrawRangeTest, StopsAfterQuotaPlusOneAndAtTheTryLimit) {
  Replay counting{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  EXPECT_EQ(DrawRange("10.0.0.0/8", 2, 9, counting.Source()).size(), 3u);
  EXPECT_EQ(*counting.draws, 3u);

  Replay same{{7}};
  EXPECT_EQ(DrawRange("10.0.0.0/8", 2, 9, same.Source()), (std::vector<std::string>{"10.0.0.7"}));
  EXPECT_EQ(*same.draws, 9u);

  // A huge quota cannot overflow the limits.
  Replay few{{1, 2}};
  EXPECT_EQ(DrawRange("10.0.0.0/8", SIZE_MAX, 2, few.Source()).size(), 2u);
}

TEST(DrawRangeTest, MalformedRangesGiveNothing) {
  const char* ranges[] = {"10.0.0.0",     "x/8",       "10.0.0/8",    "10.0.0.0/32", "10.0.0.0/33",
                          "10.0.0.0/256", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/31", "010.0.0.0/8"};
  for (const char* r : ranges) {
    EXPECT_TRUE(DrawRange(r, 3, 12, OsSeededRandom()).empty()) << r;
  }
  // A leading "+" on the prefix is read; the host bits of the base are cleared.
  Replay replay{{5}};
  EXPECT_EQ(DrawRange("10.1.2.3/+24", 0, 3, replay.Source()),
            (std::vector<std::string>{"10.1.2.5"}));
}

TEST(GetIpsToTestTest, HugeMaxIpsDoesNotOverflowTheTryLimit) {
  CandidateTables tables{{"127.0.0.2"}, {"127.0.1.0/28"}};
  const auto list = GetIpsToTest(SIZE_MAX, tables, OsSeededRandom());
  // The /28 has offsets 1..13 to give.
  EXPECT_EQ(list.size(), 14u);
}

}  // namespace
}  // namespace cloudflare_ip
