// The one road from a double to an integer: out-of-range values saturate and NaN becomes 0,
// so a degenerate measurement can never become undefined behaviour or a wrapped count.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace kolvatine {

// Truncates toward zero inside the range; use std::round first where rounding is wanted.
template <std::integral T>
constexpr T saturating_cast(double value) {
  if (std::isnan(value)) return T{0};
  // Both limits of every 64-bit-or-narrower type are exact powers of two (or zero), so the
  // comparisons against them are exact.
  constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
  if (value >= upper) return std::numeric_limits<T>::max();
  if (value <= lower) return std::numeric_limits<T>::min();
  return static_cast<T>(value);
}

}  // namespace kolvatine
