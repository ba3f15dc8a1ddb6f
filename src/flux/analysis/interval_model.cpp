#include "flux/analysis/interval_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/saturating_cast.hpp"
#include "flux/analysis/period_search.hpp"

namespace kolvatine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A context median is trusted only over at least this many intervals of one parity.
constexpr std::size_t kContextMinimum = 64;

template <class T>
double median_of_sorted(std::span<const T> sorted) {
  return static_cast<double>(sorted[sorted.size() / 2]);
}

void fit_centroids(IntervalModel& model, std::span<const std::int64_t> intervals) {
  std::array<std::vector<std::int64_t>, kCellClasses + 1> buckets;
  for (std::int64_t x : intervals) {
    const auto k = saturating_cast<std::int64_t>(std::round(static_cast<double>(x) / model.cell_period));
    if (k >= 1 && k <= kCellClasses) buckets[static_cast<std::size_t>(k)].push_back(x);
  }
  model.centroids[0] = 0.0;
  for (int k = 1; k <= kCellClasses; ++k) {
    auto& bucket = buckets[static_cast<std::size_t>(k)];
    if (bucket.empty()) {
      model.centroids[static_cast<std::size_t>(k)] = k * model.cell_period;
      continue;
    }
    std::sort(bucket.begin(), bucket.end());
    model.centroids[static_cast<std::size_t>(k)] = median_of_sorted<std::int64_t>(bucket);
  }
}

void fit_contexts(IntervalModel& model, std::span<const std::int64_t> intervals) {
  model.mean.fill(kNaN);
  model.half_difference.fill(kNaN);
  if (intervals.size() < 3) return;

  std::vector<int> classes(intervals.size());
  for (std::size_t i = 0; i < intervals.size(); ++i) classes[i] = class_of(model, static_cast<double>(intervals[i]));

  // One sorted list of (context list, interval) stands for the 686 lists of both parities.
  std::vector<std::pair<int, std::int64_t>> members;
  members.reserve(intervals.size());
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    const int prev = classes[i - 1], cur = classes[i], next = classes[i + 1];
    if (prev == 0 || cur == 0 || next == 0) continue;
    members.emplace_back(2 * context_index(prev, cur, next) + static_cast<int>(i % 2), intervals[i]);
  }
  std::sort(members.begin(), members.end());

  std::array<double, 2 * kContextSlots> medians;
  medians.fill(kNaN);
  std::vector<std::int64_t> list;
  for (std::size_t start = 0; start < members.size();) {
    std::size_t end = start;
    list.clear();
    while (end < members.size() && members[end].first == members[start].first) list.push_back(members[end++].second);
    if (list.size() >= kContextMinimum) {
      medians[static_cast<std::size_t>(members[start].first)] = median_of_sorted<std::int64_t>(list);
    }
    start = end;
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
  fit_centroids(model, intervals);
  fit_contexts(model, intervals);
  return model;
}

}  // namespace kolvatine
