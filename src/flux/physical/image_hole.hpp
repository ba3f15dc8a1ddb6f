// An index hole of a disk: where it sits on the turn and how wide it is, as exact fractions.
#pragma once

#include <compare>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kolvatine {

// A fraction of one revolution, numerator over a non-zero denominator.
struct TurnFraction {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  bool operator==(const TurnFraction&) const = default;
};

// Reduced by gcd(max(n, 1), d): a zero numerator keeps the denominator it was stated over (0/5
// stays 0/5, so an image read and written again states its holes as they were stated).
TurnFraction reduce_turn_fraction(std::uint64_t numerator, std::uint64_t denominator);

// Exact, by cross-multiplication in 128 bits. Denominators must be non-zero.
std::strong_ordering compare_turn_fractions(const TurnFraction& a, const TurnFraction& b);

struct ImageHole {
  TurnFraction centre;  // 0 <= centre < 1
  TurnFraction extent;  // 0 < extent <= 1
  bool operator==(const ImageHole&) const = default;
};

// Fractions already reduced. Refusals: "a hole's centre angle must fall inside one revolution",
// "a hole's angular extent must fall in (0, 1] of one revolution".
Result<ImageHole> check_image_hole(TurnFraction centre, TurnFraction extent);

// Refusal: "holes must be ordered by centre angle, with no two sharing one".
Status check_hole_order(std::span<const ImageHole> holes);

}  // namespace kolvatine
