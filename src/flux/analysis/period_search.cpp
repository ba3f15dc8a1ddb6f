#include "flux/analysis/period_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "flux/analysis/analysis_units.hpp"

namespace kolvatine {

namespace {

// Candidates are scored this many at a time: one pass over the intervals feeds as many
// independent sums, so the additions no longer wait on each other.
constexpr std::size_t kLanes = 16;
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
constexpr std::size_t kPairs = kLanes / 2;
static_assert(kPairs == 8, "the scoring loop names eight pairs of sums");

Pair load_pair(const double* at) {
  Pair pair;
  std::memcpy(&pair, at, sizeof pair);
  return pair;
}

// Where the processor adds eight doubles at once, one pass feeds this many candidates instead.
constexpr std::size_t kWideLanes = 64;
// Rows of kWideLanes candidates stay cache-resident only for this many distinct values.
constexpr std::size_t kWideLaneValues = 4096;

// Each lane's sum over the rows named by `order`, in order: lane k of every row is added to sum
// k one after another, exactly as the sixteen-lane loop adds it, eight lanes per instruction.
using Octet = double __attribute__((vector_size(8 * sizeof(double))));

__attribute__((target("avx512f"), always_inline)) inline Octet load(const double* at) {
  Octet octet;
  std::memcpy(&octet, at, sizeof octet);
  return octet;
}

__attribute__((target("avx512f"))) void sum_rows_avx512(std::span<const std::uint16_t> order, const double* table,
                                                         double* sums) {
  Octet s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
  for (const std::uint16_t v : order) {
    const double* row = table + std::size_t{v} * kWideLanes;
    s0 += load(row);
    s1 += load(row + 8);
    s2 += load(row + 16);
    s3 += load(row + 24);
    s4 += load(row + 32);
    s5 += load(row + 40);
    s6 += load(row + 48);
    s7 += load(row + 56);
  }
  const Octet all[] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(sums, all, sizeof all);
}

bool adds_eight_at_once() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

// Beyond this many distinct values a per-candidate row of cosines costs more than it saves;
// such populations are scored one candidate at a time.
constexpr std::size_t kWideValueLimit = std::size_t{1} << 16;
// Populations spanning fewer values than this are indexed through a table of the span.
constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 20;

// Scores candidate periods. A track's intervals repeat few distinct values, so each value's
// cosine is taken once per candidate; every candidate's sum still runs over the intervals in
// their own order, one addition after another, which keeps it bit-identical to summing every
// interval's cosine directly. Lanes are separate sums, never combined, so the order holds.
class CoherenceScorer {
 public:
  explicit CoherenceScorer(std::span<const std::int64_t> intervals) {
    // One pass of selections, not the comparisons std::minmax_element branches on.
    std::int64_t low = intervals.empty() ? 0 : intervals[0];
    std::int64_t high = low;
    for (const std::int64_t x : intervals) {
      low = x < low ? x : low;
      high = x > high ? x : high;
    }
    if (!intervals.empty() && static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) < kDenseSpan) {
      index_densely(intervals, low, static_cast<std::size_t>(static_cast<std::uint64_t>(high) -
                                                             static_cast<std::uint64_t>(low)) + 1);
      return;
    }
    values_.assign(intervals.begin(), intervals.end());
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    wide_ = values_.size() <= kWideValueLimit;
    if (wide_) {
      narrow_order_.reserve(intervals.size());
      for (std::int64_t x : intervals) narrow_order_.push_back(static_cast<std::uint16_t>(index_of(x)));
      choose_lanes();
    } else {
      order_.reserve(intervals.size());
      for (std::int64_t x : intervals) order_.push_back(index_of(x));
      cosines_.resize(values_.size());
    }
  }

  // Writes to scores[0..n) what the search needs to pick the first greatest score: the exact
  // score of every candidate that can be it, and for every other one a value strictly below it.
  //
  // An exact score is the sum of the intervals' cosines in their own order. The same cosines
  // summed per distinct value, times its count, come within a bound of it (the error of either
  // summation is at most about n terms' rounding of a sum of n terms of size at most 1), so a
  // candidate whose per-value sum falls more than twice that bound below the greatest per-value
  // sum scores exactly below the candidate that holds it, and is given its per-value sum, which
  // lies below that too. Only the others are summed in order.
  void score_for_best(std::span<const double> periods, std::span<double> scores) {
    if (!wide_ || periods.size() < 2) {
      score_exactly(periods, scores);
      return;
    }
    const std::size_t n = periods.size();
    std::vector<double>& coarse = coarse_;
    coarse.assign(n, 0.0);
    for (std::size_t v = 0; v < values_.size(); ++v) {
      const auto x = static_cast<double>(values_[v]);
      const auto count = static_cast<double>(counts_[v]);
      for (std::size_t k = 0; k < n; ++k) coarse[k] += count * std::cos(kTwoPi * x / periods[k]);
    }
    const double greatest = *std::max_element(coarse.begin(), coarse.end());
    const auto terms = static_cast<double>(narrow_order_.size());
    const double bound = 2.0 * (terms + static_cast<double>(values_.size()) + 2.0) * terms * 0x1p-53;
    kept_periods_.clear();
    kept_at_.clear();
    for (std::size_t k = 0; k < n; ++k) {
      scores[k] = coarse[k];
      if (coarse[k] >= greatest - 2.0 * bound) {
        kept_periods_.push_back(periods[k]);
        kept_at_.push_back(k);
      }
    }
    kept_scores_.resize(kept_periods_.size());
    score_exactly(kept_periods_, kept_scores_);
    for (std::size_t i = 0; i < kept_at_.size(); ++i) scores[kept_at_[i]] = kept_scores_[i];
  }

  double score(double period) {
    double s = 0.0;
    score_exactly(std::span<const double>(&period, 1), std::span<double>(&s, 1));
    return s;
  }

 private:
  // Writes the scores of periods[0..n) to scores[0..n).
  void score_exactly(std::span<const double> periods, std::span<double> scores) {
    for (std::size_t at = 0; at < periods.size();) {
      const std::size_t n = wide_ ? std::min(lanes_, periods.size() - at) : 1;
      if (wide_) {
        score_wide(periods.subspan(at, n), scores.subspan(at, n));
      } else {
        scores[at] = score_one(periods[at]);
      }
      at += n;
    }
  }

  // Intervals within a narrow span (a track's always are) find their distinct values by marking
  // a slot per possible value instead of sorting: the same ascending values, the same indices.
  void index_densely(std::span<const std::int64_t> intervals, std::int64_t low, std::size_t span) {
    std::vector<std::uint32_t> slot(span, 0);
    for (std::int64_t x : intervals) slot[offset(x, low)] = 1;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < span; ++i) {
      if (slot[i] == 0) continue;
      values_.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + i));
      slot[i] = next++;
    }
    wide_ = values_.size() <= kWideValueLimit;
    if (wide_) {
      narrow_order_.resize(intervals.size());
      for (std::size_t i = 0; i < intervals.size(); ++i) {
        narrow_order_[i] = static_cast<std::uint16_t>(slot[offset(intervals[i], low)]);
      }
      choose_lanes();
    } else {
      order_.reserve(intervals.size());
      for (std::int64_t x : intervals) order_.push_back(slot[offset(x, low)]);
      cosines_.resize(values_.size());
    }
  }

  static std::size_t offset(std::int64_t x, std::int64_t low) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(low));
  }

  std::size_t index_of(std::int64_t x) const {
    return static_cast<std::size_t>(std::lower_bound(values_.begin(), values_.end(), x) - values_.begin());
  }

  void choose_lanes() {
    lanes_ = values_.size() <= kWideLaneValues && adds_eight_at_once() ? kWideLanes : kLanes;
    table_.resize(values_.size() * lanes_);
    single_.resize(values_.size());
    counts_.assign(values_.size(), 0);
    for (const std::uint16_t v : narrow_order_) ++counts_[v];
    // Both scans stay well under 256 candidates: nothing grows inside them.
    for (auto* buffer : {&coarse_, &kept_periods_, &kept_scores_}) buffer->reserve(256);
    kept_at_.reserve(256);
  }

  void score_wide(std::span<const double> periods, std::span<double> scores) {
    const std::size_t n = periods.size();
    if (n == 1) {
      // One candidate reads one cosine per interval, not a row of lanes it would leave empty.
      for (std::size_t v = 0; v < values_.size(); ++v) {
        single_[v] = std::cos(kTwoPi * static_cast<double>(values_[v]) / periods[0]);
      }
      double sum = 0.0;
      for (const std::uint16_t v : narrow_order_) sum += single_[v];
      scores[0] = sum;
      return;
    }
    for (std::size_t v = 0; v < values_.size(); ++v) {
      double* row = &table_[v * lanes_];
      const auto x = static_cast<double>(values_[v]);
      for (std::size_t k = 0; k < n; ++k) row[k] = std::cos(kTwoPi * x / periods[k]);
      for (std::size_t k = n; k < lanes_; ++k) row[k] = 0.0;
    }
    if (lanes_ == kWideLanes) {
      std::array<double, kWideLanes> sums;
      sum_rows_avx512(narrow_order_, table_.data(), sums.data());
      for (std::size_t k = 0; k < n; ++k) scores[k] = sums[k];
      return;
    }
    // The sums are held in registers as pairs of lanes, named one by one so that they stay
    // there; a pair adds lane by lane, exactly as two scalar additions would.
    Pair s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
    for (std::uint16_t v : narrow_order_) {
      const double* row = &table_[std::size_t{v} * kLanes];
      s0 += load_pair(row);
      s1 += load_pair(row + 2);
      s2 += load_pair(row + 4);
      s3 += load_pair(row + 6);
      s4 += load_pair(row + 8);
      s5 += load_pair(row + 10);
      s6 += load_pair(row + 12);
      s7 += load_pair(row + 14);
    }
    const std::array<Pair, kPairs> sums{s0, s1, s2, s3, s4, s5, s6, s7};
    for (std::size_t k = 0; k < n; ++k) scores[k] = sums[k / 2][k % 2];
  }

  double score_one(double period) {
    for (std::size_t v = 0; v < values_.size(); ++v) {
      cosines_[v] = std::cos(kTwoPi * static_cast<double>(values_[v]) / period);
    }
    double sum = 0.0;
    for (std::size_t v : order_) sum += cosines_[v];
    return sum;
  }

  std::vector<std::int64_t> values_;
  std::vector<std::uint64_t> counts_;  // how many intervals hold each value (wide scoring only)
  std::vector<double> single_;  // one candidate's cosine per value
  std::vector<double> coarse_;
  std::vector<double> kept_periods_;
  std::vector<std::size_t> kept_at_;
  std::vector<double> kept_scores_;
  bool wide_ = false;
  std::size_t lanes_ = kLanes;
  std::vector<std::uint16_t> narrow_order_;
  std::vector<double> table_;
  std::vector<std::size_t> order_;
  std::vector<double> cosines_;
};

// The candidates from..to by repeated addition of step, each scored; only a strictly greater
// score replaces the best, so the first (smallest) period wins a tie. The buffers are the
// caller's so that no candidate loop allocates.
PeriodFound scan(CoherenceScorer& scorer, double from, double to, double step, std::vector<double>& periods,
                 std::vector<double>& scores) {
  periods.clear();
  periods.push_back(from);
  for (double c = from + step; c <= to; c += step) periods.push_back(c);
  scores.resize(periods.size());
  scorer.score_for_best(periods, scores);
  PeriodFound best{periods[0], scores[0]};
  for (std::size_t k = 1; k < periods.size(); ++k) {
    if (scores[k] > best.score) best = PeriodFound{periods[k], scores[k]};
  }
  return best;
}

bool scores_as_high(double candidate, double best) {
  return candidate >= best || std::abs(candidate - best) < 1e-9 * std::abs(best);
}

}  // namespace

PeriodFound search_cell_period(std::span<const std::int64_t> intervals) {
  if (intervals.empty()) return PeriodFound{kPeriodLower, 0.0};
  CoherenceScorer scorer(intervals);
  std::vector<double> periods;
  std::vector<double> scores;
  // Both passes stay well under 256 candidates (221 coarse, at most 101 fine).
  periods.reserve(256);
  scores.reserve(256);

  const PeriodFound best = scan(scorer, kPeriodLower, kPeriodUpper, kPeriodCoarseStep, periods, scores);

  const double fine_from = std::max(best.period - kPeriodFineHalfRange, kPeriodLower);
  const double fine_to = std::min(best.period + kPeriodFineHalfRange, kPeriodUpper);
  PeriodFound fine = scan(scorer, fine_from, fine_to, kPeriodFineStep, periods, scores);

  while (2.0 * fine.period <= kPeriodUpper) {
    const double doubled = scorer.score(2.0 * fine.period);
    if (!scores_as_high(doubled, fine.score)) break;
    fine = PeriodFound{2.0 * fine.period, doubled};
  }
  return fine;
}

}  // namespace kolvatine
