#include "flux/analysis/interval_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/saturating_cast.hpp"
#include "flux/analysis/period_search.hpp"

namespace kolvatine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A context median is trusted only over at least this many intervals of one parity.
constexpr std::size_t kContextMinimum = 64;

std::int64_t bucket_of(const IntervalModel& model, std::int64_t x) {
  return saturating_cast<std::int64_t>(std::round(static_cast<double>(x) / model.cell_period));
}

// Every interval that can fall in a bucket lies within half a cell of 1 to 6 cells, a window of
// some tens of thousands of values. The values in the window are counted, so that a median walks
// the counts in ascending order and each value is classed once; the few outside it (long gaps,
// noise) are classed one by one.
struct ValueCounts {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::vector<std::uint32_t> counts;  // per value from low
  // Whether an interval outside the window fell in a bucket after all; the buckets are then
  // not whole in the counts.
  bool bucketed_outside = false;

  bool holds(std::int64_t x) const { return low <= x && x <= high; }
  std::int64_t value(std::size_t slot) const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + slot);
  }
  std::size_t slot(std::int64_t x) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(low));
  }
};

// A window this wide or wider is not counted.
constexpr double kWidestWindow = 1 << 20;

std::optional<ValueCounts> count_values(const IntervalModel& model, std::span<const std::int64_t> intervals) {
  const double c = model.cell_period;
  if (intervals.empty() || intervals.size() >= UINT32_MAX || !(c > 0.0) || !(6.5 * c < kWidestWindow)) {
    return std::nullopt;
  }
  // Two values of margin either side keep the window clear of any rounding in x / c.
  ValueCounts out;
  out.low = static_cast<std::int64_t>(std::floor(0.5 * c)) - 2;
  out.high = static_cast<std::int64_t>(std::ceil(6.5 * c)) + 2;
  out.counts.assign(static_cast<std::size_t>(out.high - out.low) + 1, 0);
  for (const std::int64_t x : intervals) {
    if (out.holds(x)) {
      ++out.counts[out.slot(x)];
    } else if (const std::int64_t k = bucket_of(model, x); k >= 1 && k <= kCellClasses) {
      out.bucketed_outside = true;
    }
  }
  return out;
}

void fit_centroids(IntervalModel& model, std::span<const std::int64_t> intervals,
                   const std::optional<ValueCounts>& dense) {
  model.centroids[0] = 0.0;
  std::array<std::optional<std::int64_t>, kCellClasses + 1> medians;
  if (dense && !dense->bucketed_outside) {
    // Element n/2 of each bucket in ascending order: count the buckets, then walk the values
    // upward until each bucket has passed its middle.
    std::array<std::uint64_t, kCellClasses + 1> size{};
    std::vector<std::int8_t> bucket(dense->counts.size(), 0);
    for (std::size_t v = 0; v < dense->counts.size(); ++v) {
      if (dense->counts[v] == 0) continue;
      const std::int64_t k = bucket_of(model, dense->value(v));
      if (k < 1 || k > kCellClasses) continue;
      bucket[v] = static_cast<std::int8_t>(k);
      size[static_cast<std::size_t>(k)] += dense->counts[v];
    }
    std::array<std::uint64_t, kCellClasses + 1> seen{};
    for (std::size_t v = 0; v < dense->counts.size(); ++v) {
      const auto k = static_cast<std::size_t>(bucket[v]);
      if (k == 0 || medians[k]) continue;
      seen[k] += dense->counts[v];
      if (seen[k] > size[k] / 2) medians[k] = dense->value(v);
    }
  } else {
    std::array<std::vector<std::int64_t>, kCellClasses + 1> buckets;
    for (std::int64_t x : intervals) {
      const std::int64_t k = bucket_of(model, x);
      if (k >= 1 && k <= kCellClasses) buckets[static_cast<std::size_t>(k)].push_back(x);
    }
    for (std::size_t k = 1; k <= kCellClasses; ++k) {
      auto& b = buckets[k];
      if (b.empty()) continue;
      // Element n/2 of the bucket in ascending order, found by selection rather than a sort.
      const auto middle = b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2);
      std::nth_element(b.begin(), middle, b.end());
      medians[k] = *middle;
    }
  }
  for (int k = 1; k <= kCellClasses; ++k) {
    const auto& median = medians[static_cast<std::size_t>(k)];
    model.centroids[static_cast<std::size_t>(k)] = median ? static_cast<double>(*median) : k * model.cell_period;
  }
}

void fit_contexts(IntervalModel& model, std::span<const std::int64_t> intervals,
                  const std::optional<ValueCounts>& dense) {
  model.mean.fill(kNaN);
  model.half_difference.fill(kNaN);
  if (intervals.size() < 3) return;

  std::vector<int> classes(intervals.size());
  if (dense) {
    std::vector<std::int8_t> class_at(dense->counts.size(), 0);
    for (std::size_t v = 0; v < dense->counts.size(); ++v) {
      if (dense->counts[v] != 0) class_at[v] = static_cast<std::int8_t>(class_of(model, static_cast<double>(dense->value(v))));
    }
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      const std::int64_t x = intervals[i];
      classes[i] = dense->holds(x) ? class_at[dense->slot(x)] : class_of(model, static_cast<double>(x));
    }
  } else {
    for (std::size_t i = 0; i < intervals.size(); ++i) classes[i] = class_of(model, static_cast<double>(intervals[i]));
  }

  // The 686 lists of both parities lie end to end in one array, placed by a counting pass; a
  // list's median is its element n/2 in ascending order, which selection finds without sorting.
  constexpr auto kLists = static_cast<std::size_t>(2 * kContextSlots);
  std::vector<std::uint32_t> list_of(intervals.size(), kLists);
  std::array<std::size_t, kLists + 1> begin{};
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    const int prev = classes[i - 1], cur = classes[i], next = classes[i + 1];
    if (prev == 0 || cur == 0 || next == 0) continue;
    list_of[i] = static_cast<std::uint32_t>(2 * context_index(prev, cur, next) + static_cast<int>(i % 2));
    ++begin[list_of[i] + 1];
  }
  for (std::size_t l = 0; l < kLists; ++l) begin[l + 1] += begin[l];
  std::vector<std::int64_t> members(begin[kLists]);
  std::array<std::size_t, kLists> fill{};
  std::copy(begin.begin(), begin.end() - 1, fill.begin());
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    if (list_of[i] != kLists) members[fill[list_of[i]]++] = intervals[i];
  }

  std::array<double, kLists> medians;
  medians.fill(kNaN);
  for (std::size_t l = 0; l < kLists; ++l) {
    const std::size_t n = begin[l + 1] - begin[l];
    if (n < kContextMinimum) continue;
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(begin[l]);
    const auto middle = first + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(first, middle, first + static_cast<std::ptrdiff_t>(n));
    medians[l] = static_cast<double>(*middle);
  }

  for (int slot = 0; slot < kContextSlots; ++slot) {
    const double even = medians[static_cast<std::size_t>(2 * slot)];
    const double odd = medians[static_cast<std::size_t>(2 * slot + 1)];
    const auto s = static_cast<std::size_t>(slot);
    if (!std::isnan(even) && !std::isnan(odd)) {
      model.mean[s] = (even + odd) / 2.0;
      model.half_difference[s] = (odd - even) / 2.0;
    } else if (!std::isnan(even)) {
      model.mean[s] = even;
    } else if (!std::isnan(odd)) {
      model.mean[s] = odd;
    }
  }
}

}  // namespace

int class_of(const IntervalModel& model, double value) {
  int best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (int k = 1; k <= kCellClasses; ++k) {
    const double distance = std::abs(value - model.centroids[static_cast<std::size_t>(k)]);
    if (distance < best_distance) {
      best = k;
      best_distance = distance;
    }
  }
  return best;
}

IntervalModel fit_interval_model(std::span<const std::int64_t> intervals) {
  IntervalModel model;
  const PeriodFound found = search_cell_period(intervals);
  model.cell_period = found.period;
  model.coherence = found.score / static_cast<double>(std::max<std::size_t>(intervals.size(), 1));
  const std::optional<ValueCounts> dense = count_values(model, intervals);
  fit_centroids(model, intervals, dense);
  fit_contexts(model, intervals, dense);
  return model;
}

}  // namespace kolvatine
