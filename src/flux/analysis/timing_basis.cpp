/*
 * Checks a capture's declared ticks-per-second fraction before use, and writes a fraction as text.
 */
#include "flux/analysis/timing_basis.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

Result<Fraction> timing_basis(std::string_view format_name, std::uint64_t numerator, std::uint64_t denominator) {
  // A zero in either part is refused before any Fraction is built, so every Fraction returned here
  // is nonzero.
  if (numerator == 0 || denominator == 0) {
    return fail(invalid_image_error_owned(
        ErrorCategory::InvalidImage, format_name,
        format_text("capture declares a timing basis of {}/{} ticks per second, which states no rate to measure "
                    "against",
                    numerator, denominator)));
  }
  return Fraction{numerator, denominator};
}

std::string count_text(const Fraction& fraction) {
  // Writing 5/1 as plain "5" keeps whole counts readable.
  if (fraction.denominator == 1) return format_text("{}", fraction.numerator);
  return format_text("{}/{}", fraction.numerator, fraction.denominator);
}

}  // namespace kolvatine
