// The cell period of an interval population, found by cosine coherence: the period whose
// multiples the intervals sit on most closely scores highest.
#pragma once

#include <cstdint>
#include <span>

namespace kolvatine {

struct PeriodFound {
  double period = 0.0;
  // The sum over all intervals of cos(2 pi x / period).
  double score = 0.0;
};

// A coarse pass over [60, 280] angle units in steps of one unit, then a fine pass of 1/25 unit
// within two units of the best; ties keep the smaller period. Because a population on whole
// multiples of c scores the same at c/2, the half is not answered: while the best period's double
// is still in range and scores as high (to a relative 1e-9), the double is taken instead.
// No intervals answer the lower bound with score 0.
PeriodFound search_cell_period(std::span<const std::int64_t> intervals);

}  // namespace kolvatine
