// Cutting a run's ticks and markers to one revolution window [start, end), rebased to its
// start, and the rules every observation keeps: a span above zero, transitions strictly
// increasing and below it, markers below it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/capture_run.hpp"

namespace kolvatine {

// The ticks t with start <= t < end, as t - start, in input order.
std::vector<std::uint64_t> collect_ticks_in_window(std::span<const std::uint64_t> ticks, std::uint64_t start,
                                                   std::uint64_t end);

// The same window of ticks that never decrease (as a run read back always is), found by
// bisection: a view of the ticks in [start, end), not yet rebased.
std::span<const std::uint64_t> sorted_ticks_in_window(std::span<const std::uint64_t> ticks, std::uint64_t start,
                                                      std::uint64_t end);

// Copies of the markers whose tick t satisfies start <= t < end, with tick t - start, in input
// order.
std::vector<CaptureMarker> collect_markers_in_window(std::span<const CaptureMarker> markers, std::uint64_t start,
                                                     std::uint64_t end);

// The first rule broken, named with `format`: "observation declares a span of zero, which
// states no circumference to measure its transitions against"; "observation transition {} at
// tick {} is not below the declared span of {}"; "observation transition {} at tick {} does not
// advance past the preceding tick {}"; "observation marker {} at tick {} is not below the
// declared span of {}". Transitions are checked as t - `base`, so a window of a run can be
// checked in place, without a rebased copy.
Status check_observation_span(std::string_view format, std::uint64_t span, std::span<const std::uint64_t> transitions,
                              std::uint64_t base, std::span<const CaptureMarker> markers);

}  // namespace kolvatine
