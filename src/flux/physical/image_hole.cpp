/*
 * Exact arithmetic and checks on the turn fractions that place index holes.
 */
#include "flux/physical/image_hole.hpp"

#include <algorithm>
#include <numeric>

#include "flux/physical/image_error.hpp"

namespace kolvatine {

TurnFraction reduce_turn_fraction(std::uint64_t numerator, std::uint64_t denominator) {
  // 6/8 has divisor 2 and becomes 3/4, while 0/5 has gcd(1, 5) = 1 and comes back unchanged.
  const std::uint64_t divisor = std::gcd(std::max<std::uint64_t>(numerator, 1), denominator);
  if (divisor <= 1) return {numerator, denominator};
  return {numerator / divisor, denominator / divisor};
}

std::strong_ordering compare_turn_fractions(const TurnFraction& a, const TurnFraction& b) {
  using Wide = unsigned __int128;
  // Each operand is below 2^64, so each product fits in 128 bits and cannot overflow.
  return Wide{a.numerator} * b.denominator <=> Wide{b.numerator} * a.denominator;
}

Result<ImageHole> check_image_hole(TurnFraction centre, TurnFraction extent) {
  if (centre.numerator >= centre.denominator) {
    return fail(image_refusal("a hole's centre angle must fall inside one revolution"));
  }
  if (extent.numerator == 0 || extent.numerator > extent.denominator) {
    return fail(image_refusal("a hole's angular extent must fall in (0, 1] of one revolution"));
  }
  return ImageHole{centre, extent};
}

Status check_hole_order(std::span<const ImageHole> holes) {
  for (std::size_t i = 1; i < holes.size(); ++i) {
    // Equal values in different forms, such as 1/2 and 2/4, compare equal and are refused as a
    // shared centre.
    if (compare_turn_fractions(holes[i - 1].centre, holes[i].centre) >= 0) {
      return fail(image_refusal("holes must be ordered by centre angle, with no two sharing one"));
    }
  }
  return {};
}

}  // namespace kolvatine
