#include "flux/analysis/period_search.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "flux/analysis/analysis_units.hpp"

namespace kolvatine {

namespace {

// Scores candidate periods. A track's intervals repeat few distinct values, so each value's
// cosine is taken once per candidate; the sum still runs over the intervals in their own order,
// which keeps it bit-identical to summing every interval's cosine directly.
class CoherenceScorer {
 public:
  explicit CoherenceScorer(std::span<const std::int64_t> intervals) {
    values_.assign(intervals.begin(), intervals.end());
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    order_.reserve(intervals.size());
    for (std::int64_t x : intervals) {
      order_.push_back(static_cast<std::size_t>(std::lower_bound(values_.begin(), values_.end(), x) - values_.begin()));
    }
    cosines_.resize(values_.size());
  }

  double score(double period) {
    for (std::size_t v = 0; v < values_.size(); ++v) {
      cosines_[v] = std::cos(kTwoPi * static_cast<double>(values_[v]) / period);
    }
    double sum = 0.0;
    for (std::size_t v : order_) sum += cosines_[v];
    return sum;
  }

 private:
  std::vector<std::int64_t> values_;
  std::vector<std::size_t> order_;
  std::vector<double> cosines_;
};

// Only a strictly greater score replaces the best, so the first (smallest) period wins a tie.
void scan(CoherenceScorer& scorer, double from, double to, double step, PeriodFound& best) {
  for (double c = from; c <= to; c += step) {
    const double s = scorer.score(c);
    if (s > best.score) best = PeriodFound{c, s};
  }
}

bool scores_as_high(double candidate, double best) {
  return candidate >= best || std::abs(candidate - best) < 1e-9 * std::abs(best);
}

}  // namespace

PeriodFound search_cell_period(std::span<const std::int64_t> intervals) {
  if (intervals.empty()) return PeriodFound{kPeriodLower, 0.0};
  CoherenceScorer scorer(intervals);

  PeriodFound best{kPeriodLower, scorer.score(kPeriodLower)};
  scan(scorer, kPeriodLower + kPeriodCoarseStep, kPeriodUpper, kPeriodCoarseStep, best);

  const double fine_from = std::max(best.period - kPeriodFineHalfRange, kPeriodLower);
  const double fine_to = std::min(best.period + kPeriodFineHalfRange, kPeriodUpper);
  PeriodFound fine{fine_from, scorer.score(fine_from)};
  scan(scorer, fine_from + kPeriodFineStep, fine_to, kPeriodFineStep, fine);

  while (2.0 * fine.period <= kPeriodUpper) {
    const double doubled = scorer.score(2.0 * fine.period);
    if (!scores_as_high(doubled, fine.score)) break;
    fine = PeriodFound{2.0 * fine.period, doubled};
  }
  return fine;
}

}  // namespace kolvatine
