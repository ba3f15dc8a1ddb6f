#include "flux/ladder/pulse.hpp"

#include <fmt/format.h>

#include "flux/ladder/layer_reader.hpp"

namespace kolvatine {

Status check_pulses_on_circle(std::string_view family, std::span<const Pulse> pulses,
                              std::uint64_t cycles_per_rotation) {
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    if (pulses[i].cycle >= cycles_per_rotation) {
      return fail(layer_refusal(family, fmt::format("pulse {} at cycle {} is not below the {} cycles of one rotation, "
                                                    "so it is not an angle on this circle",
                                                    i, pulses[i].cycle, cycles_per_rotation)));
    }
    if (i > 0 && pulses[i].cycle <= pulses[i - 1].cycle) {
      return fail(layer_refusal(family, fmt::format("pulse {} at cycle {} does not advance past the preceding cycle {}",
                                                    i, pulses[i].cycle, pulses[i - 1].cycle)));
    }
  }
  return {};
}

}  // namespace kolvatine
