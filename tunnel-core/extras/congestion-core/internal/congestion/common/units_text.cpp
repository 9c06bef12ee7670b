/*
 * Renders rates and durations as short text for log lines. SpeedText scales by thousands in
 * floating point. DurationText picks ns, µs or ms below a second and otherwise writes h, m and s
 * parts; each fractional part is built from integer nanoseconds by Decimal, without floating
 * point.
 */
#include "units_text.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tunnelcore::congestion {

std::string SpeedText(std::uint64_t bits_per_second) {
  static constexpr std::array<std::string_view, 4> kUnits = {"bps", "Kbps", "Mbps", "Gbps"};
  double value = static_cast<double>(bits_per_second);
  std::size_t unit = 0;
  // The loop divides only while the value is above 1000, so exactly 1000 stays "1000.00 bps", and
  // past Gbps the number keeps growing: 12,500,000 becomes 12500 and then "12.50 Mbps".
  while (value > 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

namespace {

// "int.frac" of v / 10^digits with the fraction's trailing zeros (and a bare point) left out.
std::string Decimal(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return text;
  // The fraction is zero-padded to the full number of places, so Decimal(1050, 3) gives "1.05" and
  // not "1.5".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return text + "." + f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so the most negative duration has one too.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string sign = ns < 0 ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < 1'000) return sign + Decimal(u, 0) + "ns";
  if (u < 1'000'000) return sign + Decimal(u, 3) + "µs";
  if (u < kSecond) return sign + Decimal(u, 6) + "ms";
  // Only the remainder below a minute is shown as seconds: 3,723 s gives 62 minutes and "1h2m3s".
  std::string seconds = Decimal(u % (60 * kSecond), 9) + "s";
  std::uint64_t minutes = u / (60 * kSecond);
  if (minutes == 0) return sign + seconds;
  if (minutes < 60) return sign + fmt::format("{}m", minutes) + seconds;
  return sign + fmt::format("{}h{}m", minutes / 60, minutes % 60) + seconds;
}

}  // namespace tunnelcore::congestion
