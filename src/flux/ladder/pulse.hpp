// One flux transition of a flux medium: where on the circle it lies and how definitely it
// triggers the read channel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

struct Pulse {
  // Whole cycles from the circle's start; below the cycles of one rotation, strictly increasing
  // within a location.
  std::uint64_t cycle = 0;
  // Index into the drive profile's strength names: 0 never triggers, the last always does,
  // any index between is weak.
  std::uint32_t strength = 0;
  // Makes a weak pulse's variation reproducible; 0 to 2^64-2 (the wire stores it plus one).
  std::optional<std::uint64_t> strength_seed;
  bool operator==(const Pulse&) const = default;
};

// Refuses (named with `family`) the first pulse at or past the rotation, or not after the one
// before it.
Status check_pulses_on_circle(std::string_view family, std::span<const Pulse> pulses,
                              std::uint64_t cycles_per_rotation);
// The same over bare cycles.
Status check_cycles_on_circle(std::string_view family, std::span<const std::uint64_t> cycles,
                              std::uint64_t cycles_per_rotation);

}  // namespace kolvatine
