/*
 * Unit tests for the shared congestion helpers: the debug switch parser, the tagged debug printer,
 * the local time-of-day text, the speed and duration formatters, and the saturating integer and
 * floating-point conversions. The table-driven tests loop over Case structs and stream each input
 * into the assertion message, so a failure names the case that broke.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "extras/congestion-core/internal/congestion/common/debug_printer.h"
#include "saturate.h"
#include "units_text.h"

namespace tunnelcore::congestion {
namespace {

using namespace std::chrono_literals;

TEST(DebugSwitch, AcceptsOnlyTheTrueSpellings) {
  struct Case {
    const char* value;
    bool on;
  };
  // Matching is exact and case-sensitive over six spellings. Mixed case such as "tRUE", a leading
  // space, the empty string and an unset variable (nullptr) are all off.
  for (const Case& c :
       {Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"TRUE", true}, Case{"true", true},
        Case{"True", true}, Case{"0", false}, Case{"false", false}, Case{"yes", false},
        Case{"tRUE", false}, Case{"", false}, Case{" 1", false}, Case{nullptr, false}}) {
    EXPECT_EQ(ParseDebugSwitch(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(DebugPrinter, WritesTaggedLinesOnlyWhenEnabled) {
  std::string out;
  // Setting enabled explicitly means the switch name passed below is never looked up in the
  // environment.
  DebugOptions options{true, [&](std::string_view line) { out += line; },
                       [] { return "07:08:09"; }};
  DebugPrinter on("BBRSender", "UNUSED_SWITCH", options);
  on.Printf("Phase: {}", "STARTUP");
  // Each line is "[tag] [time] message" followed by a newline, with the time taken from the
  // injected function.
  EXPECT_EQ(out, "[BBRSender] [07:08:09] Phase: STARTUP\n");

  options.enabled = false;
  DebugPrinter off("BBRSender", "UNUSED_SWITCH", options);
  off.Printf("Phase: {}", "DRAIN");
  // The disabled printer writes nothing, so out still holds only the first line.
  EXPECT_EQ(out, "[BBRSender] [07:08:09] Phase: STARTUP\n");
}

TEST(DebugPrinter, LocalTimeOfDayIsTwoDigitsEach) {
  const std::string t = LocalTimeOfDay();
  // The value depends on the wall clock, so only the HH:MM:SS shape is checked.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[5], ':');
}

TEST(SpeedText, PicksTheUnitAtOrBelowAThousand) {
  // 1000 stays in bps while 1001 moves to Kbps. Gbps is the largest unit, so 5×10^12 reads as
  // 5000.00 Gbps.
  EXPECT_EQ(SpeedText(0), "0.00 bps");
  EXPECT_EQ(SpeedText(1000), "1000.00 bps");
  EXPECT_EQ(SpeedText(1001), "1.00 Kbps");
  EXPECT_EQ(SpeedText(12'500'000), "12.50 Mbps");
  EXPECT_EQ(SpeedText(1'000'000'000), "1000.00 Mbps");
  EXPECT_EQ(SpeedText(2'500'000'000), "2.50 Gbps");
  EXPECT_EQ(SpeedText(5'000'000'000'000), "5000.00 Gbps");
}

TEST(DurationText, ShortestFormWithUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Zero prints as "0s" and values under a minute use one unit with trailing zeros dropped. From a
  // minute up, hours, minutes and seconds are joined, and zero parts after the leading one are
  // kept.
  for (const Case& c :
       {Case{0ns, "0s"}, Case{750ns, "750ns"}, Case{1500ns, "1.5µs"}, Case{35'200us, "35.2ms"},
        Case{100ms, "100ms"}, Case{1500ms, "1.5s"}, Case{123s, "2m3s"}, Case{1h, "1h0m0s"},
        Case{3600250ms, "1h0m0.25s"}, Case{-20ms, "-20ms"}, Case{1ns, "1ns"}, Case{60s, "1m0s"}}) {
    EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
  }
  // The most negative duration prints whole, without overflow from negating it.
  EXPECT_EQ(DurationText(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
}

TEST(Saturate, ClampsIntoTheTargetType) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Int128 values four times past the int64 range clamp to its ends.
  EXPECT_EQ(Saturate<std::int64_t>(Int128{kMax} * 4), kMax);
  EXPECT_EQ(Saturate<std::int64_t>(Int128{kMin} * 4), kMin);
  EXPECT_EQ(Saturate<std::int64_t>(-5), -5);
  EXPECT_EQ(SaturateUnsigned<std::uint64_t>(Uint128{1} << 100),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(AddSaturating(kMax, 1), kMax);
  EXPECT_EQ(AddSaturating(kMin, -1), kMin);

  // 2^63 as a double is just above the int64 maximum and clamps. Other finite values truncate
  // toward zero, so -2.9 gives -2, and NaN gives 0.
  EXPECT_EQ(TruncateSaturating<std::int64_t>(1e300), kMax);
  EXPECT_EQ(TruncateSaturating<std::int64_t>(9223372036854775808.0), kMax);
  EXPECT_EQ(TruncateSaturating<std::int64_t>(-1e300), kMin);
  EXPECT_EQ(TruncateSaturating<std::int64_t>(-2.9), -2);
  EXPECT_EQ(TruncateSaturating<std::int64_t>(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(TruncateSaturating<std::uint64_t>(18446744073709551616.0),
            std::numeric_limits<std::uint64_t>::max());
  // For unsigned targets, negative values go to 0, 2^64 goes to the maximum, and fractions
  // truncate.
  EXPECT_EQ(TruncateSaturating<std::uint64_t>(-3.0), 0u);
  EXPECT_EQ(TruncateSaturating<std::uint64_t>(12.99), 12u);
}

}  // namespace
}  // namespace tunnelcore::congestion
