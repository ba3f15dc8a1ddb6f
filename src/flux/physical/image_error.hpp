// The format name every refusal of the physical-disk image and its artifact carries.
#pragma once

#include <string>

#include "common/error.hpp"
#include "flux/store/section_keys.hpp"

namespace kolvatine {

// InvalidImage, category invalid-image, format "kolvatine".
inline Error image_refusal(std::string reason) { return invalid_image_error_default(kOrbitNamespace, std::move(reason)); }

}  // namespace kolvatine
