// A container's timing basis as an exact rate, and the text of an exact fraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fraction.hpp"

namespace kolvatine {

// numerator/denominator ticks per second; refused (format name as given) when either is 0.
Result<Fraction> timing_basis(std::string_view format_name, std::uint64_t numerator, std::uint64_t denominator);

// "n" when the denominator is 1, else "n/d".
std::string count_text(const Fraction& fraction);

}  // namespace kolvatine
