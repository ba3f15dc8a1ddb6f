/*
 * Checks one location's pulse cycles, given either as pulses or as bare cycles. Every cycle must
 * lie below the cycles of one rotation, and the cycles must strictly increase. Both entry points
 * hand one template an accessor by index, so the rules and the refusal wording stay shared, and a
 * refusal names the caller's family and the first offending index.
 */
#include "flux/ladder/pulse.hpp"

#include "common/format_text.hpp"
#include "flux/ladder/layer_reader.hpp"

namespace kolvatine {

namespace {

template <class CycleAt>
Status check_on_circle(std::string_view family, std::size_t count, CycleAt cycle_at,
                       std::uint64_t cycles_per_rotation) {
  // One pass without a branch per pulse settles the usual case, where every pulse is in place;
  // the walk below names the first that is not.
  bool off = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Bitwise | adds no early exit to the loop. The && still keeps cycle_at(i - 1) from being read
    // at index 0.
    off |= (cycle_at(i) >= cycles_per_rotation) | (i > 0 && cycle_at(i) <= cycle_at(i - 1));
  }
  if (!off) return {};
  // This runs only when some pulse is off. At each index the rotation bound is tested before
  // order, so with cycles 10, 7 and a rotation of 100, pulse 1 is refused for not advancing.
  for (std::size_t i = 0; i < count; ++i) {
    if (cycle_at(i) >= cycles_per_rotation) {
      return fail(layer_refusal(family, format_text("pulse {} at cycle {} is not below the {} cycles of one rotation, "
                                                    "so it is not an angle on this circle",
                                                    i, cycle_at(i), cycles_per_rotation)));
    }
    if (i > 0 && cycle_at(i) <= cycle_at(i - 1)) {
      return fail(layer_refusal(family, format_text("pulse {} at cycle {} does not advance past the preceding cycle {}",
                                                    i, cycle_at(i), cycle_at(i - 1))));
    }
  }
  return {};
}

}  // namespace

Status check_pulses_on_circle(std::string_view family, std::span<const Pulse> pulses,
                              std::uint64_t cycles_per_rotation) {
  return check_on_circle(family, pulses.size(), [&](std::size_t i) { return pulses[i].cycle; }, cycles_per_rotation);
}

Status check_cycles_on_circle(std::string_view family, std::span<const std::uint64_t> cycles,
                              std::uint64_t cycles_per_rotation) {
  return check_on_circle(family, cycles.size(), [&](std::size_t i) { return cycles[i]; }, cycles_per_rotation);
}

}  // namespace kolvatine
