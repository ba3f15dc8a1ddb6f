// The model of one interval population: its cell period, the centroid of each cell class and
// the systematic deviations of intervals by their neighbours' classes and by alternation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "flux/analysis/analysis_units.hpp"

namespace kolvatine {

struct IntervalModel {
  // Expected interval length per context index; NaN where no context held enough intervals.
  std::array<double, kContextSlots> mean{};
  // Half the odd-position median less the even-position median per context; NaN where either
  // side held too few intervals.
  std::array<double, kContextSlots> half_difference{};
  double cell_period = 0.0;
  // Entry 0 is 0; entry k is the centroid of class k.
  std::array<double, kCellClasses + 1> centroids{};
  // The coherence score at the cell period over the number of intervals (at least 1).
  double coherence = 0.0;
};

IntervalModel fit_interval_model(std::span<const std::int64_t> intervals);

// The class 1..6 whose centroid lies nearest the value (the lower class on equal distance), or
// 0 when no distance is finite.
int class_of(const IntervalModel& model, double value);

}  // namespace kolvatine
