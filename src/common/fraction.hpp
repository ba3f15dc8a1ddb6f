// An exact ratio of two unsigned 64-bit integers, and the 128-bit helpers exact flux
// arithmetic needs (products of two 64-bit quantities never round).
#pragma once

#include <cstdint>

namespace kolvatine {

using u128 = unsigned __int128;

struct Fraction {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  bool operator==(const Fraction&) const = default;
};

constexpr u128 gcd_u128(u128 a, u128 b) {
  while (b != 0) {
    const u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace kolvatine
