/*
 * Spells the three form factors and decodes a stored byte code into one, refusing any code above
 * 2. The last return spells a value outside the enum as 5.25-inch.
 */
#include "flux/physical/form_factor.hpp"

#include "common/format_text.hpp"
#include "flux/physical/image_error.hpp"

namespace kolvatine {

std::string_view form_factor_spelling(FormFactor form) {
  switch (form) {
    case FormFactor::EightInch: return "8-inch";
    case FormFactor::FiveQuarterInch: return "5.25-inch";
    case FormFactor::ThreeHalfInch: return "3.5-inch";
  }
  return "5.25-inch";
}

Result<FormFactor> form_factor_from_code(std::uint8_t code) {
  if (code > 2) {
    return fail(image_refusal(format_text("artifact states a form factor code {}, which this version has no reading of", code)));
  }
  return static_cast<FormFactor>(code);
}

}  // namespace kolvatine
