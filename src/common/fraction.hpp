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

// a x b, held at 2^128 - 1 where the product does not fit.
constexpr u128 saturating_mul(u128 a, u128 b) {
  u128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return ~u128{0};
  return out;
}

constexpr u128 saturating_add(u128 a, u128 b) {
  u128 out = 0;
  if (__builtin_add_overflow(a, b, &out)) return ~u128{0};
  return out;
}

// The value, held at 2^64 - 1 where it does not fit.
constexpr std::uint64_t clip_u64(u128 value) {
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace kolvatine
