#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

// Exact arithmetic for the controllers' rate × time products. Rates reach many Gbit/s and idle
// gaps last hours, so these products leave 64 bits long before the controller's answer does; the
// controllers compute them wide and clamp the result into the target type instead of wrapping.
namespace tunnelcore::congestion {

__extension__ using Int128 = __int128;
__extension__ using Uint128 = unsigned __int128;

// The value clamped into T's range.
template <std::integral T>
constexpr T Saturate(Int128 v) {
  constexpr Int128 lo = std::numeric_limits<T>::min();
  constexpr Int128 hi = std::numeric_limits<T>::max();
  return v < lo ? static_cast<T>(lo) : v > hi ? static_cast<T>(hi) : static_cast<T>(v);
}

template <std::integral T>
constexpr T SaturateUnsigned(Uint128 v) {
  constexpr Uint128 hi = std::numeric_limits<T>::max();
  return v > hi ? static_cast<T>(hi) : static_cast<T>(v);
}

// A floating-point value truncated toward zero into T, clamped at T's bounds; NaN gives 0.
template <std::integral T>
constexpr T TruncateSaturating(double v) {
  if (v != v) return 0;
  // 2^digits is one past T's largest value and, as a power of two, exact as a double.
  constexpr double past_max = static_cast<double>(Uint128{1} << std::numeric_limits<T>::digits);
  constexpr double min = static_cast<double>(std::numeric_limits<T>::min());
  if (v >= past_max) return std::numeric_limits<T>::max();
  if (v <= min) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

constexpr std::int64_t AddSaturating(std::int64_t a, std::int64_t b) {
  return Saturate<std::int64_t>(Int128{a} + b);
}

}  // namespace tunnelcore::congestion
