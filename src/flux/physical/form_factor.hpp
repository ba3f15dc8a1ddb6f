// The physical size class of a disk, as an image states it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

enum class FormFactor : std::uint8_t { EightInch = 0, FiveQuarterInch = 1, ThreeHalfInch = 2 };

// "8-inch", "5.25-inch", "3.5-inch".
std::string_view form_factor_spelling(FormFactor form);

// Refusal: "artifact states a form factor code {}, which this version has no reading of".
Result<FormFactor> form_factor_from_code(std::uint8_t code);

}  // namespace kolvatine
