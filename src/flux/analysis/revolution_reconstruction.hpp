// Several aligned revolutions of one track averaged into one cell-quantised revolution.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "flux/analysis/interval_model.hpp"

namespace kolvatine {

struct RevolutionReconstruction {
  // One averaged angle per reference transition, strictly increasing.
  std::vector<std::int64_t> positions;
  // Intervals kept at their measured length rather than snapped to whole cells.
  std::vector<std::size_t> outliers;
  // Amplitude and phase of harmonics 1..5 of the residual timing error.
  std::array<std::pair<double, double>, 5> harmonics{};
  std::int64_t multiple_sum = 0;
  double cell = 0.0;
};

// `aligned[0]` is the reference; every revolution holds, per reference transition, the matched
// angle or -1 (an entry a shorter revolution lacks counts as unmatched). No revolutions, or a
// revolution length below 1, reconstruct like a reference without transitions.
RevolutionReconstruction reconstruct_revolutions(std::span<const std::vector<std::int64_t>> aligned,
                                                 std::int64_t revolution, const IntervalModel& model,
                                                 std::int64_t start);

}  // namespace kolvatine
