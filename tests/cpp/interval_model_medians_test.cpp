// The centroids and context tables of an interval model against a plain rendering of their
// definition: one bucket per class, one list per context and parity, each sorted whole and its
// element n/2 taken as the median. The model may gather and select however it likes, but its
// medians must match these bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flux/analysis/analysis_units.hpp"
#include "flux/analysis/interval_model.hpp"
#include "quantised_intervals.hpp"

using namespace kolvatine;
using kvtest::quantised;

namespace {

using Intervals = std::vector<std::int64_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Tables {
  std::array<double, kContextSlots> mean;
  std::array<double, kContextSlots> half_difference;
};

// Centroids from the model's own cell period.
std::array<double, kCellClasses + 1> plain_centroids(const IntervalModel& model, const Intervals& intervals) {
  std::array<double, kCellClasses + 1> out{};
  for (int k = 1; k <= kCellClasses; ++k) {
    std::vector<std::int64_t> bucket;
    for (std::int64_t x : intervals) {
      const double q = std::round(static_cast<double>(x) / model.cell_period);
      if (q >= 1.0 && q <= static_cast<double>(kCellClasses) && static_cast<int>(q) == k) bucket.push_back(x);
    }
    if (bucket.empty()) {
      out[static_cast<std::size_t>(k)] = k * model.cell_period;
      continue;
    }
    std::sort(bucket.begin(), bucket.end());
    out[static_cast<std::size_t>(k)] = static_cast<double>(bucket[bucket.size() / 2]);
  }
  return out;
}

// Classes from the model's own centroids, which the tables are defined over.
Tables plain_tables(const IntervalModel& model, const Intervals& intervals) {
  Tables out;
  out.mean.fill(kNaN);
  out.half_difference.fill(kNaN);
  if (intervals.size() < 3) return out;
  std::vector<std::vector<std::int64_t>> lists(2 * kContextSlots);
  for (std::size_t i = 1; i + 1 < intervals.size(); ++i) {
    const int prev = class_of(model, static_cast<double>(intervals[i - 1]));
    const int cur = class_of(model, static_cast<double>(intervals[i]));
    const int next = class_of(model, static_cast<double>(intervals[i + 1]));
    if (prev == 0 || cur == 0 || next == 0) continue;
    lists[static_cast<std::size_t>(2 * context_index(prev, cur, next)) + i % 2].push_back(intervals[i]);
  }
  for (std::size_t slot = 0; slot < static_cast<std::size_t>(kContextSlots); ++slot) {
    double median[2] = {kNaN, kNaN};
    for (std::size_t parity = 0; parity < 2; ++parity) {
      std::vector<std::int64_t> list = lists[2 * slot + parity];
      if (list.size() < 64) continue;
      std::sort(list.begin(), list.end());
      median[parity] = static_cast<double>(list[list.size() / 2]);
    }
    const double even = median[0];
    const double odd = median[1];
    if (!std::isnan(even) && !std::isnan(odd)) {
      out.mean[slot] = (even + odd) / 2.0;
      out.half_difference[slot] = (odd - even) / 2.0;
    } else if (!std::isnan(even)) {
      out.mean[slot] = even;
    } else if (!std::isnan(odd)) {
      out.mean[slot] = odd;
    }
  }
  return out;
}

struct Case {
  std::string name;
  Intervals intervals;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"empty", {}});
  out.push_back({"two intervals", {4000, 8000}});
  out.push_back({"three intervals", {4000, 8000, 12000}});
  // One context at one parity, just under and just at the 64 a median needs.
  for (std::size_t count : {128u, 129u, 130u, 131u}) {
    Intervals alternating;
    for (std::size_t i = 0; i < count; ++i) alternating.push_back(i % 2 == 0 ? 8000 : 12000);
    out.push_back({"alternating " + std::to_string(count), alternating});
  }
  // Every member of a list equal: selection and sorting must agree on ties.
  out.push_back({"one value", Intervals(5000, 6000)});
  // An even-sized list whose middle pair differ: element n/2 is the upper of them.
  {
    Intervals pairs;
    for (int i = 0; i < 400; ++i) pairs.push_back(i % 2 == 0 ? 4000 + (i / 2) % 2 * 90 : 8000);
    out.push_back({"even list, split middle", pairs});
  }
  // A cell-quantised track with jitter, the shape a capture's population has.
  out.push_back({"track, jitter", quantised(1, 60000, 3920.0, 3, 300)});
  out.push_back({"track, six classes", quantised(2, 30000, 2500.0, 6, 200)});
  out.push_back({"track, no jitter", quantised(3, 20000, 4000.0, 4, 0)});
  // Odd and even positions drawn from different cells: a half-difference in every context.
  {
    Intervals skewed = quantised(4, 40000, 4000.0, 3, 150);
    for (std::size_t i = 1; i < skewed.size(); i += 2) skewed[i] += 120;
    out.push_back({"alternation", skewed});
  }
  // Values past every class, negative values and extremes: they classify somewhere (or
  // nowhere) and must land in the same lists either way.
  {
    Intervals wild = quantised(5, 20000, 4000.0, 3, 100);
    std::mt19937_64 random(6);
    for (std::size_t i = 0; i < wild.size(); i += 7) {
      switch (random() % 5) {
        case 0: wild[i] = std::numeric_limits<std::int64_t>::max(); break;
        case 1: wild[i] = std::numeric_limits<std::int64_t>::min(); break;
        case 2: wild[i] = -static_cast<std::int64_t>(random() % 20000); break;
        case 3: wild[i] = 0; break;
        default: wild[i] = static_cast<std::int64_t>(random() % 200000); break;
      }
    }
    out.push_back({"wild values", wild});
  }
  // Uniform noise: many small lists near the 64 threshold.
  {
    std::mt19937_64 random(7);
    Intervals noise(50000);
    for (auto& x : noise) x = 2000 + static_cast<std::int64_t>(random() % 22000);
    out.push_back({"noise", noise});
  }
  // One list whose members spread evenly over a span either side of four times their count:
  // counted in a window of its own below it, gathered and selected at or above it; ties and
  // the upper of a split middle either way.
  for (const std::int64_t width : {0, 1, 398, 399, 400, 401, 2000}) {
    for (const std::size_t members : {100u, 101u}) {
      Intervals shorts;
      for (std::size_t k = 0; k < members; ++k) {
        shorts.push_back(4000 - width / 2 + width * static_cast<std::int64_t>(k) / static_cast<std::int64_t>(members - 1));
      }
      std::mt19937_64 random(9);
      std::shuffle(shorts.begin(), shorts.end(), random);
      Intervals spread;
      for (const std::int64_t x : shorts) spread.insert(spread.end(), {8000, x});
      spread.push_back(8000);
      out.push_back({"spread " + std::to_string(width) + " over " + std::to_string(members), spread});
    }
  }
  // Descending and ascending runs: a sort that depended on input order would show here.
  {
    Intervals runs = quantised(8, 30000, 4000.0, 3, 250);
    std::sort(runs.begin(), runs.begin() + 10000);
    std::sort(runs.begin() + 10000, runs.begin() + 20000, std::greater<>());
    out.push_back({"sorted runs", runs});
  }
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(IntervalModelMedians, MatchOneSortedListPerClassContextAndParity) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const IntervalModel model = fit_interval_model(c.intervals);
    const auto centroids = plain_centroids(model, c.intervals);
    for (std::size_t k = 1; k < centroids.size(); ++k) EXPECT_TRUE(same_bits(model.centroids[k], centroids[k])) << k;
    const Tables expected = plain_tables(model, c.intervals);
    std::size_t filled = 0;
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(kContextSlots); ++slot) {
      EXPECT_TRUE(same_bits(model.mean[slot], expected.mean[slot]))
          << slot << ": " << model.mean[slot] << " vs " << expected.mean[slot];
      EXPECT_TRUE(same_bits(model.half_difference[slot], expected.half_difference[slot]))
          << slot << ": " << model.half_difference[slot] << " vs " << expected.half_difference[slot];
      filled += std::isnan(expected.mean[slot]) ? 0 : 1;
    }
    // The large populations must exercise the tables, not only their NaN default.
    if (c.intervals.size() >= 20000) EXPECT_GT(filled, 0u);
  }
}

}  // namespace
