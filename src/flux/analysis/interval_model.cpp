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
// Nor is a context list whose members span this many values or more.
constexpr std::uint64_t kWidestTally = std::uint64_t{1} << 20;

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

  // Each interval's class, looked up per value inside the dense window.
  std::vector<std::int8_t> class_at;
  if (dense) {
    class_at.assign(dense->counts.size(), 0);
    for (std::size_t v = 0; v < dense->counts.size(); ++v) {
      if (dense->counts[v] != 0) class_at[v] = static_cast<std::int8_t>(class_of(model, static_cast<double>(dense->value(v))));
    }
  }
  const auto class_at_index = [&](std::size_t i) {
    const std::int64_t x = intervals[i];
    return dense && dense->holds(x) ? static_cast<int>(class_at[dense->slot(x)]) : class_of(model, static_cast<double>(x));
  };

  // The 686 lists of both parities, each interval's list found in one pass along with each
  // list's size and least and greatest member. A list's median is its element n/2 in ascending
  // order.
  constexpr auto kLists = static_cast<std::size_t>(2 * kContextSlots);
  constexpr auto kNoList = static_cast<std::uint16_t>(kLists);
  std::vector<std::uint16_t> list_of(intervals.size(), kNoList);
  std::array<std::size_t, kLists> size{};
  std::array<std::int64_t, kLists> least;
  std::array<std::int64_t, kLists> greatest;
  least.fill(std::numeric_limits<std::int64_t>::max());
  greatest.fill(std::numeric_limits<std::int64_t>::min());
  int prev = class_at_index(0);
  int cur = class_at_index(1);
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    const int next = class_at_index(i + 1);
    if (prev != 0 && cur != 0 && next != 0) {
      const auto l = static_cast<std::uint16_t>(2 * context_index(prev, cur, next) + static_cast<int>(i % 2));
      list_of[i] = l;
      ++size[l];
      least[l] = std::min(least[l], intervals[i]);
      greatest[l] = std::max(greatest[l], intervals[i]);
    }
    prev = cur;
    cur = next;
  }

  // A list's members lie within a cell or so of each other, so where they span no more values
  // than a few times their count, each list counts its values in a window of its own (the
  // windows end to end in one tally) and its median is found by walking its counts upward. A
  // list that reaches far (noise, long gaps) is gathered whole and its median selected in place.
  enum class Way : std::uint8_t { Skipped, Counted, Gathered };
  std::array<Way, kLists> way{};
  std::array<std::size_t, kLists> at{};  // a counted list's window in the tally, a gathered list's place
  std::size_t tally_size = 0;
  std::size_t gathered_size = 0;
  for (std::size_t l = 0; l < kLists; ++l) {
    if (size[l] < kContextMinimum) continue;
    const std::uint64_t width = static_cast<std::uint64_t>(greatest[l]) - static_cast<std::uint64_t>(least[l]);
    if (size[l] < UINT32_MAX && width < kWidestTally && width / 4 < size[l]) {
      way[l] = Way::Counted;
      at[l] = tally_size;
      tally_size += static_cast<std::size_t>(width) + 1;
    } else {
      way[l] = Way::Gathered;
      at[l] = gathered_size;
      gathered_size += size[l];
    }
  }
  std::vector<std::uint32_t> tally(tally_size, 0);
  std::vector<std::int64_t> members(gathered_size);
  std::array<std::size_t, kLists> fill = at;
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    const std::uint16_t l = list_of[i];
    if (l == kNoList) continue;
    if (way[l] == Way::Counted) {
      ++tally[at[l] + static_cast<std::size_t>(static_cast<std::uint64_t>(intervals[i]) -
                                                static_cast<std::uint64_t>(least[l]))];
    } else if (way[l] == Way::Gathered) {
      members[fill[l]++] = intervals[i];
    }
  }

  std::array<double, kLists> medians;
  medians.fill(kNaN);
  for (std::size_t l = 0; l < kLists; ++l) {
    const std::size_t rank = size[l] / 2;
    if (way[l] == Way::Counted) {
      std::size_t seen = 0;
      std::size_t slot = at[l];
      for (;; ++slot) {
        seen += tally[slot];
        if (seen > rank) break;
      }
      medians[l] = static_cast<double>(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(least[l]) + (slot - at[l])));
    } else if (way[l] == Way::Gathered) {
      const auto first = members.begin() + static_cast<std::ptrdiff_t>(at[l]);
      const auto middle = first + static_cast<std::ptrdiff_t>(rank);
      std::nth_element(first, middle, first + static_cast<std::ptrdiff_t>(size[l]));
      medians[l] = static_cast<double>(*middle);
    }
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
