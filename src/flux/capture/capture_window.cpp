/*
 * Cuts a run's ticks and markers to one window [start, end) and checks an observation against its
 * span. The linear collectors copy and rebase. The bisecting one returns an unrebased view, which
 * check_observation_span then tests in place by subtracting a base from each transition.
 */
#include "flux/capture/capture_window.hpp"

#include <algorithm>

#include "common/format_text.hpp"

namespace kolvatine {

std::vector<std::uint64_t> collect_ticks_in_window(std::span<const std::uint64_t> ticks, std::uint64_t start,
                                                   std::uint64_t end) {
  std::vector<std::uint64_t> out;
  for (const std::uint64_t tick : ticks) {
    if (start <= tick && tick < end) out.push_back(tick - start);
  }
  return out;
}

std::span<const std::uint64_t> sorted_ticks_in_window(std::span<const std::uint64_t> ticks, std::uint64_t start,
                                                      std::uint64_t end) {
  // Both bounds use lower_bound, so a tick equal to start is kept and one equal to end is left
  // out: ticks {3, 5, 8} with [5, 8) give {5}.
  const auto first = std::lower_bound(ticks.begin(), ticks.end(), start);
  const auto last = std::lower_bound(first, ticks.end(), end);
  return {first, last};
}

std::vector<CaptureMarker> collect_markers_in_window(std::span<const CaptureMarker> markers, std::uint64_t start,
                                                     std::uint64_t end) {
  std::vector<CaptureMarker> out;
  for (const CaptureMarker& marker : markers) {
    if (start <= marker.tick && marker.tick < end) {
      out.push_back(marker);
      // The tick is rebased on the copy, so the input marker keeps its absolute tick.
      out.back().tick = marker.tick - start;
    }
  }
  return out;
}

Status check_observation_span(std::string_view format, std::uint64_t span, std::span<const std::uint64_t> transitions,
                              std::uint64_t base, std::span<const CaptureMarker> markers) {
  const auto refuse = [&](std::string reason) { return fail(invalid_image_error_default(format, std::move(reason))); };
  if (span == 0) {
    return refuse("observation declares a span of zero, which states no circumference to measure its transitions "
                  "against");
  }
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    // Below the base wraps past any span, so it reads as not below it.
    const std::uint64_t tick = transitions[i] - base;
    if (transitions[i] < base || tick >= span) {
      return refuse(format_text("observation transition {} at tick {} is not below the declared span of {}", i,
                                tick, span));
    }
    // Both ticks are at or above base here, so comparing rebased values keeps their raw order:
    // with base 100, ticks 105 then 105 give 5 <= 5 and are refused.
    if (i > 0 && tick <= transitions[i - 1] - base) {
      return refuse(format_text("observation transition {} at tick {} does not advance past the preceding tick {}",
                                i, tick, transitions[i - 1] - base));
    }
  }
  for (std::size_t i = 0; i < markers.size(); ++i) {
    // Markers are taken as already rebased: no base is subtracted from them, and their order is
    // not checked.
    if (markers[i].tick >= span) {
      return refuse(format_text("observation marker {} at tick {} is not below the declared span of {}", i,
                                markers[i].tick, span));
    }
  }
  return {};
}

}  // namespace kolvatine
