// The period search against a plain rendering of its definition: every candidate's score summed
// interval by interval in order, the candidates walked one at a time. The search may score them
// however it likes, but its answer must match this one bit for bit on every population.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flux/analysis/analysis_units.hpp"
#include "flux/analysis/period_search.hpp"
#include "quantised_intervals.hpp"

using namespace kolvatine;
using kvtest::quantised;

namespace {

using Intervals = std::vector<std::int64_t>;

double plain_score(const Intervals& intervals, double period) {
  double sum = 0.0;
  for (std::int64_t x : intervals) sum += std::cos(kTwoPi * static_cast<double>(x) / period);
  return sum;
}

PeriodFound plain_search(const Intervals& intervals) {
  if (intervals.empty()) return PeriodFound{kPeriodLower, 0.0};
  PeriodFound best{kPeriodLower, plain_score(intervals, kPeriodLower)};
  for (double c = kPeriodLower + kPeriodCoarseStep; c <= kPeriodUpper; c += kPeriodCoarseStep) {
    const double s = plain_score(intervals, c);
    if (s > best.score) best = PeriodFound{c, s};
  }
  const double from = std::max(best.period - kPeriodFineHalfRange, kPeriodLower);
  const double to = std::min(best.period + kPeriodFineHalfRange, kPeriodUpper);
  PeriodFound fine{from, plain_score(intervals, from)};
  for (double c = from + kPeriodFineStep; c <= to; c += kPeriodFineStep) {
    const double s = plain_score(intervals, c);
    if (s > fine.score) fine = PeriodFound{c, s};
  }
  while (2.0 * fine.period <= kPeriodUpper) {
    const double doubled = plain_score(intervals, 2.0 * fine.period);
    if (!(doubled >= fine.score || std::abs(doubled - fine.score) < 1e-9 * std::abs(fine.score))) break;
    fine = PeriodFound{2.0 * fine.period, doubled};
  }
  return fine;
}

// `distinct` different values, each once, shuffled: no value repeats for the search to share.
Intervals all_distinct(std::uint64_t seed, std::size_t distinct, std::int64_t first, std::int64_t stride = 3) {
  Intervals out(distinct);
  for (std::size_t i = 0; i < distinct; ++i) out[i] = first + static_cast<std::int64_t>(i) * stride;
  std::mt19937_64 random(seed);
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

struct Case {
  std::string name;
  Intervals intervals;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"no intervals", {}});
  out.push_back({"one interval", {4400}});
  out.push_back({"zeros tie everywhere", Intervals(37, 0)});
  out.push_back({"exact multiples of a cell", quantised(1, 600, 4400.0, 3, 0)});
  out.push_back({"jittered 1541 track", quantised(2, 40000, 3215.7, 4, 180)});
  out.push_back({"jittered MFM track", quantised(3, 50000, 2683.0, 4, 120)});
  out.push_back({"cell near the upper bound", quantised(4, 3000, 9300.0, 2, 40)});
  out.push_back({"cell below the lower bound", quantised(5, 3000, 1500.0, 6, 10)});
  out.push_back({"noise", all_distinct(6, 5000, 100)});
  out.push_back({"negative and zero", {-5000, 0, -1, 3000, -9000, 6000, 0, -3000}});
  out.push_back({"extremes", {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1,
                              std::numeric_limits<std::int64_t>::max(), -1}});
  // Large against small: an order of additions other than the intervals' own rounds differently.
  Intervals mixed = quantised(7, 2000, 4000.0, 1, 0);
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = 1 + static_cast<std::int64_t>(i % 97);
  out.push_back({"large and small terms interleaved", mixed});
  // Either side of the count of distinct values up to which a processor that adds eight doubles
  // at once scores sixty-four candidates to a pass.
  out.push_back({"4096 distinct values, repeated", [] {
                   Intervals twice = all_distinct(13, 4096, 1500);
                   twice.insert(twice.end(), twice.rbegin(), twice.rend());
                   return twice;
                 }()});
  out.push_back({"4097 distinct values", all_distinct(14, 4097, 1500)});
  // Either side of the count of distinct values up to which candidates are scored side by side.
  out.push_back({"65536 distinct values", all_distinct(8, 65536, -70000)});
  out.push_back({"65537 distinct values", all_distinct(9, 65537, -70000)});
  out.push_back({"noise over a wide span", all_distinct(11, 5000, -2000000, 1001)});
  out.push_back({"65537 distinct values over a wide span", all_distinct(12, 65537, 5, 97)});
  // Either side of the span of values up to which they are indexed without sorting.
  out.push_back({"span just narrow", {3000, 3000 + (std::int64_t{1} << 20) - 1, 6000, 3000}});
  out.push_back({"span just wide", {3000, 3000 + (std::int64_t{1} << 20), 6000, 3000}});
  Intervals repeated = all_distinct(10, 65537, 1);
  const Intervals head(repeated.begin(), repeated.begin() + 1000);
  repeated.insert(repeated.end(), head.begin(), head.end());
  out.push_back({"many distinct values, some repeated", repeated});
  // Only candidates whose scores, summed per distinct value, come near the greatest are summed
  // in order: populations where every candidate, or many, come near it.
  out.push_back({"every score equal", Intervals(3000, 0)});
  out.push_back({"one value, many times", Intervals(20000, 4021)});
  out.push_back({"a value and its double", [] {
                   Intervals pair;
                   for (int i = 0; i < 9000; ++i) pair.push_back(i % 3 == 0 ? 9300 : 4650);
                   return pair;
                 }()});
  // A long track, where the bound on the summation error is widest.
  out.push_back({"long jittered track", quantised(15, 150000, 4480.3, 3, 250)});
  return out;
}

TEST(PeriodSearch, MatchesThePlainSearchBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const PeriodFound expected = plain_search(c.intervals);
    const PeriodFound found = search_cell_period(c.intervals);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(found.period), std::bit_cast<std::uint64_t>(expected.period))
        << found.period << " vs " << expected.period;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(found.score), std::bit_cast<std::uint64_t>(expected.score))
        << found.score << " vs " << expected.score;
  }
}

}  // namespace
