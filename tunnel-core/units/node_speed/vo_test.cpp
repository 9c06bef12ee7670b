/*
 * Checks that NewNodeSpeedResult rounds to four decimals and writes whole values as integers. It
 * also checks that string fields are escaped, and that ReportsToJSON handles no results, an empty
 * list and a list in order.
 */
#include "units/node_speed/vo.h"

#include <gtest/gtest.h>

namespace tunnelcore::units::node_speed {
namespace {

TEST(NodeSpeedResult, RoundsToFourDecimalsHalvesAwayFromZero) {
  struct Case {
    double ms;
    std::string json_number;
  };
  // 42.00004 × 10000 = 420000.4, which rounds to 420000 and is written "42". 0.00005 × 10000 =
  // 0.5, which rounds up to 1 and gives 0.0001.
  for (const auto& [ms, text] : std::vector<Case>{{35.12345, "35.1235"},
                                                  {35.12344, "35.1234"},
                                                  {12, "12"},
                                                  {42.00004, "42"},
                                                  {0.00005, "0.0001"},
                                                  {0, "0"}}) {
    const auto r = NewNodeSpeedResult("p", "h:1", std::nullopt, ms);
    EXPECT_EQ(r.String(), R"({"ws_url":"h:1","param":"p","avg_rtt_ms":)" + text + R"(,"error":""})")
        << ms;
  }
}

TEST(NodeSpeedResult, CarriesTheErrorText) {
  // The quote in param must come out escaped as \".
  const auto r = NewNodeSpeedResult("a\"b", "h", Error("dial: refused"), 0);
  EXPECT_EQ(r.AvgRttMs, 0);
  EXPECT_EQ(r.String(), R"({"ws_url":"h","param":"a\"b","avg_rtt_ms":0,"error":"dial: refused"})");
}

TEST(ReportsToJSON, ArrayInOrderEmptyAndNone) {
  EXPECT_EQ(ReportsToJSON(std::nullopt), "");
  EXPECT_EQ(ReportsToJSON(std::vector<NodeSpeedResult>{}), "[]");
  const std::vector<NodeSpeedResult> two{NewNodeSpeedResult("1", "a", std::nullopt, 1.5),
                                         NewNodeSpeedResult("2", "b", Error("x"), 0)};
  EXPECT_EQ(ReportsToJSON(two), R"([{"ws_url":"a","param":"1","avg_rtt_ms":1.5,"error":""},)"
                                R"({"ws_url":"b","param":"2","avg_rtt_ms":0,"error":"x"}])");
}

}  // namespace
}  // namespace tunnelcore::units::node_speed
