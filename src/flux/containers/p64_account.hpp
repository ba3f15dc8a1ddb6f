// What a P64 made from a 1541 flux medium would carry and what it would lose, computed without
// writing: one half-track row per location, the losses in the container's own terms and the
// evidence of the crossing. The writer returns the same account for what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "flux/containers/p64_format.hpp"
#include "flux/ladder/flux_medium.hpp"

namespace kolvatine {

// The container's index byte of a location: twice its position, bit 7 the side. Refusals
// (invalid image, "p64"): a location without a side, a side above 1, a position past exact
// arithmetic, one that is not a whole half-step, a half-track past 127.
Result<std::uint8_t> p64_half_track_index(const Location& location);

// The container's 32-bit strength of a strength index: absent 0, weak 1, strong all ones; any
// other index is refused.
Result<std::uint32_t> p64_strength_code(std::uint32_t strength);

// `destination` names where the file goes, for the evidence of a write; none for a description.
// Refusals: a medium of another profile or circle, the two above, a medium without a location,
// and those of reading its pulses and facts.
Result<P64Report> p64_account(const FluxMedium& medium, const std::optional<std::string>& destination);

}  // namespace kolvatine
