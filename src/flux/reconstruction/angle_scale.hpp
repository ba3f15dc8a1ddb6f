// Ticks of one revolution as angle units of a circle of 2^28: floor(ticks * 2^28 / span), held
// at the largest angle. A revolution's every transition is scaled by the same span, so the
// division is taken once, as a reciprocal, and each quotient found by one multiplication.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/fraction.hpp"

namespace kolvatine {

inline constexpr std::int64_t kAngleRevolution = 268435456;  // 2^28

// The plain rule: one 128-bit division.
inline std::int64_t angle_of_gap(std::uint64_t ticks, std::uint64_t span) {
  const u128 scaled = saturating_mul(ticks, static_cast<u128>(kAngleRevolution)) / std::max<std::uint64_t>(span, 1);
  return scaled > static_cast<u128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(scaled);
}

class AngleScale {
 public:
  explicit AngleScale(std::uint64_t span)
      : span_(std::max<std::uint64_t>(span, 1)), inverse_((static_cast<u128>(1) << 64) / span_) {}

  // The same angle as angle_of_gap(ticks, span). Below 2^35 ticks the product a fits 63 bits;
  // with inverse = floor(2^64 / span), floor(a * inverse / 2^64) is the quotient or one less,
  // and the remainder tells which.
  std::int64_t operator()(std::uint64_t ticks) const {
    if (ticks >= (std::uint64_t{1} << 35)) return angle_of_gap(ticks, span_);
    const std::uint64_t a = ticks * static_cast<std::uint64_t>(kAngleRevolution);
    auto q = static_cast<std::uint64_t>((static_cast<u128>(a) * inverse_) >> 64);
    if (a - q * span_ >= span_) ++q;
    return static_cast<std::int64_t>(q);
  }

 private:
  std::uint64_t span_;
  u128 inverse_;
};

}  // namespace kolvatine
