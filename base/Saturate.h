#pragma once
// Double-to-integer conversion that is defined for every input.
//
// A plain cast of a double outside the target range (or of a NaN) is
// undefined behaviour in C++, and a wrapped 16-bit sample is a loud click.
// Every such conversion in Torva goes through truncateSaturate: truncation
// toward zero, then clamping to the target type's range; NaN becomes 0.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace torva {

template <typename Int>
constexpr Int truncateSaturate(double x) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // max + 1 is exactly representable for every signed type up to 64 bits.
  constexpr double hiExclusive = -lo;
  if (!(x == x)) return 0;  // NaN
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hiExclusive) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// A computed 16-bit audio sample [sample units].
constexpr int16_t toSample16(double x) { return truncateSaturate<int16_t>(x); }

}  // namespace torva
