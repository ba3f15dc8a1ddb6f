/*
 * Implements exact comparison, debug text and reduction of fractional source positions, and the
 * total order on locations: namespace bytes first, then position, then side.
 */
#include "flux/store/location.hpp"

#include <numeric>

#include "common/format_text.hpp"

namespace kolvatine {

std::strong_ordering compare_positions(const SourcePosition& a, const SourcePosition& b) {
  using wide = unsigned __int128;
  // Each product of two 64-bit fields fits in 128 bits, so nothing overflows. For example, 35/2
  // against 18/1 compares 35·1 with 18·2, that is 35 against 36, giving less.
  const wide left = static_cast<wide>(a.numerator) * b.denominator;
  const wide right = static_cast<wide>(b.numerator) * a.denominator;
  return left <=> right;
}

std::string debug_form(const SourcePosition& position) {
  return format_text("SourcePosition {{ numerator: {}, denominator: {} }}", position.numerator,
                     position.denominator);
}

SourcePosition in_lowest_terms(const SourcePosition& position) {
  const std::uint64_t divisor = std::gcd(position.numerator, position.denominator);
  return SourcePosition{position.numerator / divisor, position.denominator / divisor};
}

std::strong_ordering Location::operator<=>(const Location& other) const {
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  if (const int c = namespace_.compare(other.namespace_); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (const auto c = compare_positions(position, other.position); c != 0) return c;
  return side <=> other.side;
}

}  // namespace kolvatine
