// MAME floppy images: per cylinder and head, one revolution of flux as a zlib stream of cell
// records placed as fractions of a revolution, projected onto the profile's whole cycles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "flux/containers/flux_container_read.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kMfiRevolution = 200000000;

// The size bound, checked before the image is read whole.
Status mfi_check_size(std::string_view name, std::uint64_t size);

// Reads a whole image (`name` is how messages name it) against the profile, handing each
// formatted track to `sink` in cylinder-then-head order.
Result<FluxContainerRead> read_mfi(std::span<const std::uint8_t> image, std::string_view name,
                                   const FluxContainerProfile& profile, FluxContainerSink& sink);

}  // namespace kolvatine
