// The key of every flux layer's per-location data, and the one total order on it that every
// ordered map, section key and sort of locations relies on.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvatine {

// A head step position as an exact fraction. Kept reduced (gcd 1, denominator above zero), so
// equal positions have equal fields: whole track n is n/1, the half step after it (2n+1)/2.
struct SourcePosition {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;

  bool operator==(const SourcePosition&) const = default;
};

// Exact: a/b against c/d as a·d against c·b in 128 bits.
std::strong_ordering compare_positions(const SourcePosition& a, const SourcePosition& b);

// "SourcePosition { numerator: 35, denominator: 2 }".
std::string debug_form(const SourcePosition& position);

// The same position in lowest terms (0/n is 0/1). The denominator must not be zero: a fraction
// over zero steps is no position, and has no lowest terms.
SourcePosition in_lowest_terms(const SourcePosition& position);

struct Location {
  // Whose step numbering the position is in: "kryoflux" for a capture, a drive profile's id for
  // a medium and its layers. It views static text (a profile id, a reader's known namespace);
  // a Location never owns it, so it copies and compares without allocating.
  std::string_view namespace_;
  SourcePosition position;
  // The head (surface) that read it; absent where the numbering has no sides.
  std::optional<std::uint64_t> side;

  bool operator==(const Location&) const = default;
  // Namespace bytes (a prefix first), then the position exactly, then the side with no side
  // first. Never taken on encoded bytes: an LEB128 encoding does not sort like its value.
  std::strong_ordering operator<=>(const Location& other) const;
};

}  // namespace kolvatine
