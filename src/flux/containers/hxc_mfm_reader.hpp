// HxC MFM containers: per track and side, the raw cells of one revolution from the index, one
// bit per cell. Each 1 cell becomes a pulse at its whole-cycle position on the profile's
// circle, laid at the profile's cell rate once the container's bit rate and RPM agree with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "flux/containers/flux_container_read.hpp"

namespace kolvatine {

// The size bound, checked before the container is read whole.
Status hxc_mfm_check_size(std::string_view name, std::uint64_t size);

// Whether the container's bit rate is the family's (within one part in 50): the statement it
// makes when it agrees without being equal, or the refusal.
Result<std::optional<std::string>> check_hxc_bit_rate(std::string_view name, const FluxContainerProfile& profile,
                                                      std::uint16_t kbit_per_second);

struct HxcRotation {
  std::uint64_t cell_cycles = 0;
  std::optional<std::string> statement;
};

// Whether the container's RPM is the family's (0 is taken as not stated), and the cell length
// in cycles, which must divide the circle.
Result<HxcRotation> check_hxc_rpm(std::string_view name, const FluxContainerProfile& profile, std::uint16_t rpm);

// Reads a whole container (`name` is how messages name it) against the profile, handing each
// track that holds cells to `sink` in the container's order.
Result<FluxContainerRead> read_hxc_mfm(std::span<const std::uint8_t> container, std::string_view name,
                                       const FluxContainerProfile& profile, FluxContainerSink& sink);

}  // namespace kolvatine
