// Interval analysis against a plain Python reference (interval_reference.py, run once per test)
// compared bit for bit, and against expectations that follow from how each population was made.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/saturating_cast.hpp"
#include "flux/analysis/interval_model.hpp"
#include "flux/analysis/period_search.hpp"
#include "flux/analysis/revolution_alignment.hpp"
#include "flux/analysis/revolution_intervals.hpp"
#include "flux/analysis/revolution_reconstruction.hpp"
#include "flux/analysis/timing_basis.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

using Angles = std::vector<std::int64_t>;

constexpr std::int64_t kFullCircle = std::int64_t{1} << 28;
constexpr std::int64_t kTolerance = 1608;

// The reference's answers, one block of lines per case.
std::vector<std::vector<std::string>> run_reference(const std::vector<std::string>& cases) {
  kvtest::TempDir dir;
  std::string input;
  for (const std::string& c : cases) input += c + "\n";
  kvtest::write_file(dir / "cases.txt", std::vector<std::uint8_t>(input.begin(), input.end()));
  const auto script = std::filesystem::path(__FILE__).parent_path() / "interval_reference.py";
  const std::string out = kvtest::run_ok("python3 " + kvtest::shell_quote(script.string()) + " < " +
                                         kvtest::shell_quote((dir / "cases.txt").string()));
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "end") {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  blocks.pop_back();
  return blocks;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

double hex_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Bit-identical, NaN included.
void expect_same(double actual, const std::string& expected, const char* what) {
  const double e = hex_double(expected);
  if (std::isnan(e)) {
    EXPECT_TRUE(std::isnan(actual)) << what;
  } else {
    EXPECT_EQ(actual, e) << what << ": " << std::hexfloat << actual << " vs " << e;
  }
}

std::string join(const Angles& values) {
  std::string out;
  for (std::int64_t v : values) out += " " + std::to_string(v);
  return out;
}

// Deterministic draws for the synthetic populations (SplitMix64).
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int pick(const std::vector<int>& from) { return from[next() % from.size()]; }
  std::int64_t jitter(std::int64_t amplitude) {
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(2 * amplitude + 1)) - amplitude;
  }

 private:
  std::uint64_t state_;
};

struct Population {
  std::vector<int> classes;
  Angles intervals;
};

// Intervals of cell multiples drawn from `multiples`, with a neighbour-dependent peak shift, an
// alternation between odd and even positions and random jitter, all optional.
Population population(std::uint64_t seed, std::size_t count, double cell, const std::vector<int>& multiples,
                      std::int64_t jitter, bool shifted) {
  Draws draws(seed);
  Population p;
  for (std::size_t i = 0; i < count; ++i) p.classes.push_back(draws.pick(multiples));
  for (std::size_t i = 0; i < count; ++i) {
    double x = p.classes[i] * cell;
    if (shifted && i > 0) x += (p.classes[i - 1] - p.classes[i]) * 23.0 + (i % 2 == 1 ? 17.0 : -17.0);
    p.intervals.push_back(static_cast<std::int64_t>(std::llround(x)) + (jitter ? draws.jitter(jitter) : 0));
  }
  return p;
}

Angles positions_of(const Angles& intervals, std::int64_t start) {
  Angles out;
  std::int64_t at = start;
  for (std::int64_t x : intervals) {
    out.push_back(at);
    at += x;
  }
  return out;
}

void expect_model_matches(const IntervalModel& model, const std::vector<std::string>& block) {
  ASSERT_FALSE(block.empty());
  const auto head = words(block[0]);
  ASSERT_EQ(head.size(), 9u);
  expect_same(model.cell_period, head[0], "cell period");
  expect_same(model.coherence, head[1], "coherence");
  for (std::size_t k = 0; k < 7; ++k) expect_same(model.centroids[k], head[2 + k], "centroid");
  std::vector<bool> stated(kContextSlots, false);
  for (std::size_t line = 1; line < block.size(); ++line) {
    const auto slot_line = words(block[line]);
    const auto slot = static_cast<std::size_t>(std::stoul(slot_line[0]));
    stated[slot] = true;
    expect_same(model.mean[slot], slot_line[1], "context mean");
    expect_same(model.half_difference[slot], slot_line[2], "context half-difference");
  }
  for (std::size_t slot = 0; slot < stated.size(); ++slot) {
    if (stated[slot]) continue;
    EXPECT_TRUE(std::isnan(model.mean[slot]) && std::isnan(model.half_difference[slot])) << slot;
  }
}

struct FitCase {
  const char* name;
  Population population;
  // The cell the population was made on; 0 where the search has nothing to find.
  double cell;
  // Few enough contexts that each parity list holds 64 intervals.
  bool contexts = false;
};

TEST(IntervalAnalysis, ModelsMatchTheReferenceAndFindTheCellTheIntervalsWereMadeOn) {
  // Cells in angle units of 2^28 a revolution, on the 3,200,000-cycle circle: the 1541's
  // 52-cycle cell, the Heath FM cell of 64 cycles and its MFM cell of 32.
  const double gcr = 52.0 * kFullCircle / 3'200'000.0;
  const double fm = 64.0 * kFullCircle / 3'200'000.0;
  const double mfm = 32.0 * kFullCircle / 3'200'000.0;
  const std::vector<FitCase> cases = {
      {"exact GCR (half-cell trap)", population(1, 900, 4362.0, {1, 2, 3}, 0, false), 4362.0},
      {"exact FM (half-cell trap)", population(2, 900, 5368.0, {1, 2}, 0, false), 5368.0},
      {"jittered GCR", population(3, 1500, gcr, {1, 2, 3}, 90, false), gcr},
      {"jittered FM", population(4, 1500, fm, {1, 2}, 120, false), fm},
      {"shifted MFM, contexts filled", population(5, 2400, mfm, {2, 3}, 40, true), mfm, true},
      {"shifted GCR with every class", population(6, 2000, gcr, {1, 2, 3, 4, 5, 6}, 30, true), gcr},
      {"empty", Population{}, 0.0},
  };
  std::vector<std::string> inputs;
  for (const FitCase& c : cases) inputs.push_back("fit" + join(c.population.intervals));
  const auto blocks = run_reference(inputs);
  ASSERT_EQ(blocks.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const IntervalModel model = fit_interval_model(cases[i].population.intervals);
    expect_model_matches(model, blocks[i]);
    if (cases[i].cell == 0.0) {
      EXPECT_EQ(model.cell_period, kPeriodLower);
      EXPECT_EQ(model.coherence, 0.0);
      for (int k = 1; k <= kCellClasses; ++k) EXPECT_EQ(model.centroids[k], k * kPeriodLower);
      continue;
    }
    // Both parities of a context filled: the alternation made into the population is measured.
    const auto filled = std::count_if(model.mean.begin(), model.mean.end(), [](double m) { return !std::isnan(m); });
    const auto alternating =
        std::count_if(model.half_difference.begin(), model.half_difference.end(), [](double h) { return !std::isnan(h); });
    if (cases[i].contexts) {
      EXPECT_GT(filled, 0);
      EXPECT_GT(alternating, 0);
    }
    // Near the true cell (peak shifts pull it a little), never its half.
    EXPECT_NEAR(model.cell_period, cases[i].cell, cases[i].cell * 0.002);
    // Every interval is classed as the multiple it was made from.
    for (std::size_t k = 0; k < cases[i].population.intervals.size(); ++k) {
      ASSERT_EQ(class_of(model, static_cast<double>(cases[i].population.intervals[k])),
                cases[i].population.classes[k]);
    }
  }
}

TEST(IntervalAnalysis, ExactlyQuantisedIntervalsScoreFullCoherenceAtTheirCellNotItsHalf) {
  const Population p = population(7, 600, 4400.0, {1, 2, 3}, 0, false);
  const PeriodFound found = search_cell_period(p.intervals);
  // The half scores within rounding of the whole population; the double rule lifts it back. The
  // fine grid's nearest point to the cell is at most half a fine step away.
  EXPECT_NEAR(found.period, 4400.0, kPeriodFineStep / 2);
  EXPECT_GT(found.score, 599.99);
  const IntervalModel model = fit_interval_model(p.intervals);
  EXPECT_GT(model.coherence, 0.9999);
  EXPECT_EQ(model.centroids[1], 4400.0);
  EXPECT_EQ(model.centroids[3], 13200.0);
  // No interval near 4c, 5c or 6c: those centroids are the multiples of the period found.
  EXPECT_EQ(model.centroids[5], 5 * model.cell_period);
}

TEST(IntervalAnalysis, APeriodIsDoubledWhileTheDoubleScoresAsHigh) {
  // Zero-length intervals score the same at every period: the smallest candidate wins the search,
  // and is doubled while its double stays within the upper bound (60 -> 120 -> 240 units).
  const Angles zeros(10, 0);
  const PeriodFound found = search_cell_period(zeros);
  EXPECT_EQ(found.period, 4 * kPeriodLower);
  EXPECT_EQ(found.score, 10.0);
  const auto blocks = run_reference({"fit" + join(zeros)});
  expect_model_matches(fit_interval_model(zeros), blocks[0]);
}

TEST(IntervalAnalysis, AContextNeedsSixtyFourIntervalsOfOneParity) {
  // Alternating 2c, 3c: context (2,3,2) lands only at odd positions, (3,2,3) only at even ones.
  const double c = 4000.0;
  for (std::size_t count : {128u, 129u, 130u}) {
    SCOPED_TRACE(count);
    Angles intervals;
    for (std::size_t i = 0; i < count; ++i) intervals.push_back(i % 2 == 0 ? 8000 : 12000);
    const IntervalModel model = fit_interval_model(intervals);
    ASSERT_NEAR(model.cell_period, c, 2 * kPeriodFineStep);
    // Middle positions run 1..count-2.
    const std::size_t odd = (count - 1) / 2;
    const std::size_t even = (count - 2) / 2;
    const std::pair<std::size_t, double> contexts[] = {
        {static_cast<std::size_t>(context_index(2, 3, 2)), odd >= 64 ? 12000.0 : std::nan("")},
        {static_cast<std::size_t>(context_index(3, 2, 3)), even >= 64 ? 8000.0 : std::nan("")},
    };
    for (const auto& [slot, mean] : contexts) {
      if (std::isnan(mean)) {
        EXPECT_TRUE(std::isnan(model.mean[slot])) << slot;
      } else {
        EXPECT_EQ(model.mean[slot], mean) << slot;
      }
      // Each context is met at one parity only: no alternation to measure.
      EXPECT_TRUE(std::isnan(model.half_difference[slot])) << slot;
    }
  }
}

TEST(IntervalAnalysis, AValueHalfwayBetweenTwoCentroidsTakesTheLowerClass) {
  IntervalModel model;
  for (int k = 0; k <= kCellClasses; ++k) model.centroids[k] = k * 1000.0;
  EXPECT_EQ(class_of(model, 1500.0), 1);
  EXPECT_EQ(class_of(model, 1500.5), 2);
  EXPECT_EQ(class_of(model, -50.0), 1);
  EXPECT_EQ(class_of(model, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(IntervalAnalysis, AlignmentSkipsASpuriousTransitionAndMatchesTheReference) {
  const Population p = population(8, 60, 4362.0, {1, 2, 3}, 0, false);
  const Angles reference = positions_of(p.intervals, 1000);
  // The other revolution: shifted, with one extra transition splitting interval 20.
  Angles other;
  Draws draws(9);
  for (std::size_t k = 0; k < reference.size(); ++k) {
    other.push_back(reference[k] + 500 + draws.jitter(200));
    if (k == 20) other.push_back(reference[k] + 500 + p.intervals[k] / 2);
  }
  // And one with transition 30 missing.
  Angles missing = reference;
  missing.erase(missing.begin() + 30);

  const auto blocks = run_reference({"align " + std::to_string(kTolerance) + " |" + join(reference) + " |" + join(other),
                                     "align " + std::to_string(kTolerance) + " |" + join(reference) + " |" + join(missing)});
  ASSERT_EQ(blocks.size(), 2u);

  const std::vector<std::int64_t> matched = align_revolutions(reference, other, kTolerance);
  ASSERT_EQ(matched.size(), reference.size());
  for (std::size_t k = 0; k < reference.size(); ++k) {
    EXPECT_EQ(matched[k], static_cast<std::int64_t>(k <= 20 ? k : k + 1)) << k;
  }
  EXPECT_EQ(join(matched), " " + blocks[0][0]);

  const std::vector<std::int64_t> gapped = align_revolutions(reference, missing, kTolerance);
  EXPECT_EQ(gapped[29], 29);
  EXPECT_EQ(gapped[30], -1);
  EXPECT_EQ(gapped[31], 30);
  EXPECT_EQ(gapped.back(), static_cast<std::int64_t>(missing.size() - 1));
  EXPECT_EQ(join(gapped), " " + blocks[1][0]);

  EXPECT_EQ(align_revolutions(reference, {}, kTolerance), std::vector<std::int64_t>(reference.size(), -1));
  EXPECT_TRUE(align_revolutions({}, other, kTolerance).empty());
}

TEST(IntervalAnalysis, AlignmentHoldsThroughRepeatingIntervalsAndAcrossTheIndex) {
  // A track of 4362-unit cells: a stretch of mixed intervals, a gap of two-cell intervals, a
  // sector of zeros (two and three cells in turn), mixed again.
  std::vector<int> cells = {1, 3, 2, 1, 1, 3, 2, 3, 1, 2};
  for (int k = 0; k < 20; ++k) cells.push_back(2);
  for (int k = 0; k < 20; ++k) cells.push_back(2 + k % 2);
  for (int k : {3, 1, 1, 2, 3, 2, 1, 3, 2, 1}) cells.push_back(k);
  Angles intervals;
  for (int k : cells) intervals.push_back(4362 * k);
  const Angles reference = positions_of(intervals, 3000);
  Draws draws(4);
  const auto read_again = [&](const Angles& angles) {
    Angles out;
    for (std::int64_t a : angles) out.push_back(a + 200 + draws.jitter(150));
    return out;
  };
  const auto without = [](Angles angles, std::size_t k) {
    angles.erase(angles.begin() + static_cast<std::ptrdiff_t>(k));
    return angles;
  };
  // Each case: the other revolution, and per reference transition its index there (-1: none).
  struct Case {
    const char* name;
    Angles other;
    std::function<std::int64_t(std::int64_t)> expected;
  };
  Angles split_gap = read_again(reference);
  split_gap.insert(split_gap.begin() + 16, split_gap[15] + 4362);
  Angles early = read_again(reference);
  early.insert(early.begin(), 40);
  const std::vector<Case> cases = {
      {"lost in the gap", read_again(without(reference, 15)),
       [](std::int64_t k) -> std::int64_t { return k < 15 ? k : k == 15 ? -1 : k - 1; }},
      {"lost among the zeros", read_again(without(reference, 37)),
       [](std::int64_t k) -> std::int64_t { return k < 37 ? k : k == 37 ? -1 : k - 1; }},
      {"gained in the gap", split_gap, [](std::int64_t k) { return k <= 15 ? k : k + 1; }},
      {"one more before the reference's first", early, [](std::int64_t k) { return k + 1; }},
      {"the reference's first on the other side of the index", read_again(without(reference, 0)),
       [](std::int64_t k) { return k - 1; }},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    inputs.push_back("align " + std::to_string(kTolerance) + " |" + join(reference) + " |" + join(c.other));
  }
  const auto blocks = run_reference(inputs);
  ASSERT_EQ(blocks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<std::int64_t> matched = align_revolutions(reference, cases[i].other, kTolerance);
    Angles expected;
    for (std::size_t k = 0; k < reference.size(); ++k) expected.push_back(cases[i].expected(static_cast<std::int64_t>(k)));
    EXPECT_EQ(matched, expected);
    ASSERT_EQ(blocks[i].size(), 1u);
    EXPECT_EQ(join(matched), " " + blocks[i][0]);
  }
}

TEST(IntervalAnalysis, AlignmentMeetsARevolutionReadBadlyOrCutAWholeTransitionLater) {
  // A track of 4362-unit cells as it follows an index: a gap of two-cell intervals, a sync of
  // one-cell intervals, then mixed intervals (a header and data) for the rest of the circle.
  Draws cells(11);
  Angles intervals;
  for (int k = 0; k < 40; ++k) intervals.push_back(2 * 4362);
  for (int k = 0; k < 40; ++k) intervals.push_back(4362);
  for (int k = 0; k < 1500; ++k) intervals.push_back(4362 * cells.pick({1, 1, 2, 2, 3}));
  const Angles track = positions_of(intervals, 8724);
  Draws draws(12);
  const auto read_again = [&](const Angles& angles, std::int64_t shift) {
    Angles out;
    for (std::int64_t a : angles) out.push_back(a + shift + draws.jitter(150));
    return out;
  };
  // `count` intervals from transition `from` shuffled (the stretch keeps its length), or
  // replaced by `more` intervals more of the same total.
  const auto shuffled = [&](Angles angles, std::size_t from, std::size_t count, std::uint64_t seed) {
    Angles gaps;
    for (std::size_t k = from; k < from + count; ++k) gaps.push_back(angles[k + 1] - angles[k]);
    Draws order(seed);
    for (std::size_t k = gaps.size(); k > 1; --k) std::swap(gaps[k - 1], gaps[order.next() % k]);
    for (std::size_t k = 0; k < count; ++k) angles[from + k + 1] = angles[from + k] + gaps[k];
    return angles;
  };
  const auto split = [](Angles angles, std::size_t from, std::size_t count, std::size_t more) {
    const std::int64_t length = angles[from + count] - angles[from];
    Angles stretch;
    for (std::size_t k = 1; k < count + more; ++k)
      stretch.push_back(angles[from] + length * static_cast<std::int64_t>(k) / static_cast<std::int64_t>(count + more));
    angles.erase(angles.begin() + static_cast<std::ptrdiff_t>(from + 1),
                 angles.begin() + static_cast<std::ptrdiff_t>(from + count));
    angles.insert(angles.begin() + static_cast<std::ptrdiff_t>(from + 1), stretch.begin(), stretch.end());
    return angles;
  };
  // The same track with its first transition cut off by an index placed one transition later:
  // each transition lies two cells before where the reference has it, the first of them at
  // nearly the angle of the reference's first.
  const Angles later = read_again(Angles(track.begin() + 1, track.end()), -8724);

  struct Case {
    const char* name;
    Angles reference;
    Angles other;
    std::function<std::int64_t(std::int64_t)> expected;
  };
  const std::vector<Case> cases = {
      {"cut a transition later", track, later, [](std::int64_t k) { return k - 1; }},
      {"read badly in the middle", track, shuffled(read_again(track, 0), 700, 300, 5),
       [](std::int64_t k) { return k; }},
      {"read badly holding three more", track, split(read_again(track, 0), 700, 120, 3),
       [](std::int64_t k) -> std::int64_t { return k <= 700 ? k : k < 820 ? -2 : k + 3; }},
      {"the reference read badly past its start, the other cut later", shuffled(track, 81, 200, 7), later,
       [](std::int64_t k) { return k - 1; }},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    inputs.push_back("align " + std::to_string(kTolerance) + " |" + join(c.reference) + " |" + join(c.other));
  }
  const auto blocks = run_reference(inputs);
  ASSERT_EQ(blocks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<std::int64_t> matched = align_revolutions(cases[i].reference, cases[i].other, kTolerance);
    ASSERT_EQ(matched.size(), cases[i].reference.size());
    std::int64_t previous = -1;
    for (std::size_t k = 0; k < matched.size(); ++k) {
      if (matched[k] >= 0) {
        EXPECT_GT(matched[k], previous) << k;
        previous = matched[k];
      }
      const std::int64_t expected = cases[i].expected(static_cast<std::int64_t>(k));
      // -2: paired somewhere inside the stretch, in order.
      if (expected == -2) {
        EXPECT_TRUE(matched[k] == -1 || (matched[k] > 700 && matched[k] < 823)) << k << " " << matched[k];
      } else {
        ASSERT_EQ(matched[k], expected) << k;
      }
    }
    ASSERT_EQ(blocks[i].size(), 1u);
    EXPECT_EQ(join(matched), " " + blocks[i][0]);
  }
}

TEST(IntervalAnalysis, ALateTransitionStaysAtTheCircleEnd) {
  // 2048 cells of 4096 units round a circle of 2^23. The first transition lies 2.05 cells past
  // the index, the last 0.03 cells before it: the closing interval of 2.08 cells takes two
  // cells, and counting whole cells from the first transition carries the last 0.05 cells past
  // the end.
  const std::int64_t revolution = std::int64_t{1} << 23;
  Angles intervals = {3768};
  for (int k = 0; k < 409; ++k) {
    intervals.push_back(2 * 4096);
    intervals.push_back(3 * 4096);
  }
  intervals.push_back(8520);  // the closing interval
  const Angles reference = positions_of(intervals, 8397);
  ASSERT_EQ(revolution - reference.back(), 123);
  const IntervalModel model = fit_interval_model(cyclic_intervals(reference, revolution));
  const std::vector<Angles> one = {reference};
  const RevolutionReconstruction out = reconstruct_revolutions(one, revolution, model, reference.front());
  EXPECT_EQ(out.multiple_sum, 2048);
  EXPECT_EQ(out.cell, 4096.0);
  ASSERT_EQ(out.positions.size(), reference.size());
  EXPECT_EQ(out.positions.back(), revolution - 1);
  EXPECT_EQ(out.positions.back() - out.positions[out.positions.size() - 2], 3 * 4096 - 206);
  const auto blocks = run_reference(
      {"reconstruct " + std::to_string(revolution) + " " + std::to_string(reference.front()) + " " +
       std::to_string(kTolerance) + " |" + join(reference)});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(join(out.positions), " " + blocks[0][0]);
}

TEST(IntervalAnalysis, LookaheadCountsAgreeingIntervalsUpToSix) {
  const Angles a = {0, 100, 200, 300, 400, 500, 600, 700, 800};
  EXPECT_EQ(lookahead_matches(a, 0, a, 0, 0), 6);
  EXPECT_EQ(lookahead_matches(a, 4, a, 4, 0), 4);  // runs out of entries
  const Angles b = {0, 100, 200, 390, 400, 500, 600, 700, 800};
  EXPECT_EQ(lookahead_matches(a, 0, b, 0, 50), 2);
  EXPECT_EQ(lookahead_matches(a, 0, b, 0, 90), 6);
  EXPECT_EQ(lookahead_matches(a, 9, b, 0, 90), 0);
}

TEST(IntervalAnalysis, SameTrackAllowsAFewExtraIntervalsAndNoMore) {
  struct Case {
    std::size_t base;
    std::size_t extra;
    bool same;
  };
  const Case cases[] = {{300, 4, true}, {300, 5, false}, {1000, 10, true}, {1000, 11, false}, {300, 0, true}};
  std::vector<std::string> inputs;
  std::vector<std::pair<Angles, Angles>> pairs;
  for (const Case& c : cases) {
    // Intervals of 300 + base units sum well inside the circle.
    const std::int64_t revolution = static_cast<std::int64_t>(c.base) * 5000 + 100;
    const Population p = population(10 + c.base, c.base, 5000.0 / 3.0, {3}, 0, false);
    Angles a = positions_of(p.intervals, 0);
    Angles b = a;
    // Extra transitions at the end of the circle, splitting the closing interval.
    for (std::size_t e = 0; e < c.extra; ++e) b.push_back(a.back() + 5 + static_cast<std::int64_t>(e) * 5);
    inputs.push_back("same " + std::to_string(revolution) + " " + std::to_string(kTolerance) + " 0.9 |" + join(a) +
                     " |" + join(b));
    pairs.emplace_back(a, b);
    SCOPED_TRACE(std::to_string(c.base) + "+" + std::to_string(c.extra));
    EXPECT_EQ(same_track(a, b, revolution, kTolerance, 0.9), c.same);
  }
  const auto blocks = run_reference(inputs);
  ASSERT_EQ(blocks.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::int64_t revolution = static_cast<std::int64_t>(cases[i].base) * 5000 + 100;
    EXPECT_EQ(same_track(pairs[i].first, pairs[i].second, revolution, kTolerance, 0.9), blocks[i][0] == "1");
  }
  EXPECT_FALSE(same_track(Angles{}, Angles{1, 2}, 100, kTolerance, 0.9));
}

TEST(IntervalAnalysis, MeasuredCellLengthIsTheCircleOverItsCells) {
  const double cell = 52.0 * kFullCircle / 3'200'000.0;
  const Population p = population(11, 3000, cell, {1, 2, 3}, 60, false);
  const Angles positions = positions_of(p.intervals, 12345);
  std::int64_t cells = 0;
  for (int k : p.classes) cells += k;
  // The circle these positions lie on is exactly their span plus the closing interval.
  const std::int64_t revolution = positions.back() - positions.front() + p.intervals.back();
  const double measured = measured_cell_length(positions, revolution);
  EXPECT_EQ(measured, static_cast<double>(revolution) / static_cast<double>(cells));

  const auto blocks = run_reference({"measured " + std::to_string(revolution) + join(positions)});
  expect_same(measured, blocks[0][0], "measured cell");

  EXPECT_EQ(measured_cell_length(Angles{5}, revolution), 0.0);
  EXPECT_EQ(measured_cell_length(Angles{}, revolution), 0.0);
}

TEST(IntervalAnalysis, IntervalsAroundOneRevolution) {
  const Angles positions = {10, 40, 90};
  EXPECT_EQ(rotation_intervals(positions, 100), (Angles{30, 50, 20}));
  EXPECT_EQ(cyclic_intervals(positions, 100), (Angles{30, 50, 20}));
  // Out of order: cyclic intervals wrap a difference below 1 by the circle; rotation ones do not.
  const Angles wrapped = {50, 50, 20};
  EXPECT_EQ(cyclic_intervals(wrapped, 100), (Angles{100, 70, 30}));
  EXPECT_EQ(rotation_intervals(wrapped, 100), (Angles{0, -30, 130}));
  EXPECT_EQ(cyclic_intervals(Angles{7}, 100), (Angles{100}));
  EXPECT_TRUE(rotation_intervals(Angles{}, 100).empty());
}

struct Revolutions {
  Angles reference;
  std::vector<Angles> others;
  std::vector<int> classes;
};

Revolutions revolutions(std::uint64_t seed, std::int64_t revolution, std::size_t others, std::size_t outlier) {
  const double cell = 4362.08;
  Draws draws(seed);
  Revolutions r;
  std::int64_t total = 0;
  Angles intervals;
  while (true) {
    const int k = draws.pick({2, 3});
    const auto x = static_cast<std::int64_t>(std::llround(k * cell));
    if (total + x > revolution - 4 * 4362) break;
    r.classes.push_back(k);
    intervals.push_back(x);
    total += x;
  }
  // The closing interval takes up what is left of the circle.
  r.classes.push_back(static_cast<int>(std::llround(static_cast<double>(revolution - total) / cell)));
  intervals.push_back(revolution - total);
  // A deviation every revolution repeats: the interval is recorded long, consistently.
  intervals[outlier] += 900;
  intervals[outlier + 1] -= 900;

  r.reference = positions_of(intervals, 777);
  for (std::size_t o = 0; o < others; ++o) {
    Angles angles;
    for (std::size_t k = 0; k < r.reference.size(); ++k) {
      angles.push_back((r.reference[k] + draws.jitter(150)) % revolution);
      if (o == 0 && k == 40) angles.push_back(r.reference[k] + intervals[k] / 2);
    }
    if (o == 1) angles.erase(angles.begin() + 70);
    // Keep each revolution in angle order around its own circle.
    r.others.push_back(angles);
  }
  return r;
}

std::vector<Angles> aligned(const Revolutions& r) {
  std::vector<Angles> out = {r.reference};
  for (const Angles& other : r.others) {
    const std::vector<std::int64_t> matches = align_revolutions(r.reference, other, kTolerance);
    Angles angles;
    for (std::int64_t m : matches) angles.push_back(m < 0 ? -1 : other[static_cast<std::size_t>(m)]);
    out.push_back(angles);
  }
  return out;
}

TEST(IntervalAnalysis, ReconstructionMatchesTheReferenceAndKeepsAConsistentDeviation) {
  const std::int64_t revolution = std::int64_t{1} << 23;
  const std::size_t outlier = 100;
  const std::vector<std::pair<const char*, Revolutions>> cases = {
      {"three revolutions", revolutions(12, revolution, 2, outlier)},
      {"one revolution", revolutions(13, revolution, 0, outlier)},
  };
  std::vector<std::string> inputs;
  for (const auto& [name, r] : cases) {
    std::string line = "reconstruct " + std::to_string(revolution) + " 5 " + std::to_string(kTolerance) + " |" +
                       join(r.reference);
    for (const Angles& other : r.others) line += " |" + join(other);
    inputs.push_back(line);
  }
  const auto blocks = run_reference(inputs);
  ASSERT_EQ(blocks.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, r] = cases[i];
    SCOPED_TRACE(name);
    const IntervalModel model = fit_interval_model(cyclic_intervals(r.reference, revolution));
    const RevolutionReconstruction out = reconstruct_revolutions(aligned(r), revolution, model, 5);
    const auto& block = blocks[i];
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(join(out.positions), block[0].empty() ? "" : " " + block[0]);
    Angles outliers(out.outliers.begin(), out.outliers.end());
    EXPECT_EQ(join(outliers), block[1].empty() ? "" : " " + block[1]);
    const auto harmonics = words(block[2]);
    ASSERT_EQ(harmonics.size(), 10u);
    for (std::size_t h = 0; h < 5; ++h) {
      expect_same(out.harmonics[h].first, harmonics[2 * h], "amplitude");
      expect_same(out.harmonics[h].second, harmonics[2 * h + 1], "phase");
    }
    const auto tail = words(block[3]);
    EXPECT_EQ(std::to_string(out.multiple_sum), tail[0]);
    expect_same(out.cell, tail[1], "cell");

    std::int64_t cells = 0;
    for (int k : r.classes) cells += k;
    EXPECT_EQ(out.multiple_sum, cells);
    ASSERT_EQ(out.positions.size(), r.reference.size());
    for (std::size_t k = 1; k < out.positions.size(); ++k) ASSERT_GT(out.positions[k], out.positions[k - 1]);
    if (r.others.empty()) {
      // One revolution has no spread to trust a deviation on.
      EXPECT_TRUE(out.outliers.empty());
      EXPECT_EQ(out.cell, static_cast<double>(revolution) / static_cast<double>(cells));
    } else {
      EXPECT_NE(std::find(out.outliers.begin(), out.outliers.end(), outlier), out.outliers.end());
    }
  }
}

TEST(IntervalAnalysis, AReferenceWithoutTransitionsReconstructsNothing) {
  IntervalModel model = fit_interval_model(Angles{});
  const std::vector<Angles> none = {Angles{}};
  const RevolutionReconstruction out = reconstruct_revolutions(none, kFullCircle, model, 0);
  EXPECT_TRUE(out.positions.empty());
  EXPECT_TRUE(out.outliers.empty());
  EXPECT_EQ(out.multiple_sum, 0);
  EXPECT_EQ(out.cell, model.cell_period);
  for (const auto& [amplitude, phase] : out.harmonics) {
    EXPECT_EQ(amplitude, 0.0);
    EXPECT_EQ(phase, 0.0);
  }
  EXPECT_TRUE(reconstruct_revolutions({}, kFullCircle, model, 0).positions.empty());
}

TEST(IntervalAnalysis, TimingBasisAndCountText) {
  EXPECT_EQ(timing_basis("mfi", 16'000'000, 1), (Fraction{16'000'000, 1}));
  for (const auto& [n, d] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {5, 0}}) {
    const auto refused = timing_basis("hxc-mfm", n, d);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display_error(refused.error()),
              "invalid hxc-mfm disk image: capture declares a timing basis of " + std::to_string(n) + "/" +
                  std::to_string(d) + " ticks per second, which states no rate to measure against");
  }
  EXPECT_EQ(count_text(Fraction{35, 1}), "35");
  EXPECT_EQ(count_text(Fraction{71, 2}), "71/2");
}

TEST(SaturatingCast, OutOfRangeSaturatesAndNaNIsZero) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<std::int64_t>(nan), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(inf), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-inf), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.7), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-2.7), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.9), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0), INT32_MAX);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.99), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
}

}  // namespace
