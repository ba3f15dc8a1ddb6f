// The interval check against a plain rendering of its definition over hand-made revolutions:
// each window cut by filtering every tick of its run, every sample matched one by one in every
// refinement pass, every interval classified on its own, and the landmarks found in a walk of
// their own. The check may group, remember and bisect as it likes; its findings must be these.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "common/fraction.hpp"
#include "flux/capture/capture_readback.hpp"
#include "flux/capture/capture_window.hpp"
#include "flux/containers/kryoflux_format.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/verdict/interval_check.hpp"
#include "kryoflux_test_support.hpp"

namespace {

using namespace kolvatine;
using kvtest::refusal_of;
using kvtest::stream_of_revolutions;
using Ticks = std::vector<std::uint64_t>;

// What one window yields under the plain definition: the fitted cell as the unreduced fraction n/d
// ticks per cell multiple, a count per multiple, the resolved share in permille and the landmark
// count. Spacing, deviation and departure are filled only once two records are found, so deviation
// otherwise keeps UINT64_MAX.
struct Observed {
  bool has_spacing = false;
  std::uint64_t median_spacing = 0;
  std::optional<std::uint64_t> departure;
  u128 n = 0, d = 1;
  std::vector<std::uint64_t> histogram;
  std::uint64_t deviation = UINT64_MAX;
  std::uint64_t span = 0;
  std::uint64_t permille = 0;
  std::uint64_t landmarks = 0;
};

// Sorts its own copy and takes element size/2, which is the upper of the middle pair on an even
// size: {3,1,4,2} sorts to {1,2,3,4} and gives 3. An empty list gives 0.
std::uint64_t median(std::vector<std::uint64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the first multiple m in the profile's list with |x·d − m·n|·den ≤ num·n, which is |x −
// m·n/d| ≤ num/den of one cell, kept in integers by cross-multiplying. With a cell of 80/1 and a
// tolerance of 3/10, x = 170 against m = 2 gives 10·10 = 100 ≤ 3·80 = 240, a match. A zero cell
// matches nothing, and where tolerances overlap the earlier multiple wins.
std::optional<std::size_t> plain_match(const DriveProfile& p, std::uint64_t x, u128 n, u128 d) {
  if (n == 0) return std::nullopt;
  for (std::size_t i = 0; i < p.cell_multiples.size(); ++i) {
    const u128 a = saturating_mul(static_cast<u128>(x), d);
    const u128 b = saturating_mul(static_cast<u128>(p.cell_multiples[i]), n);
    const u128 distance = a > b ? a - b : b - a;
    if (saturating_mul(static_cast<u128>(p.cell_tolerance.denominator), distance) <=
        saturating_mul(static_cast<u128>(p.cell_tolerance.numerator), n)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<Observed> plain_observation(const DriveProfile& p, const Ticks& t, std::uint64_t span) {
  // Fewer than 100 ticks means fewer than 99 intervals, and the window gives no observation.
  if (t.size() < 100) return std::nullopt;
  Ticks intervals;
  for (std::size_t i = 1; i < t.size(); ++i) intervals.push_back(t[i] - t[i - 1]);
  // Every s-th interval is sampled, so at most 4096 take part in the fit: 10000 intervals give s =
  // 3 and 3334 samples.
  const std::size_t s = std::max<std::size_t>((intervals.size() + 4095) / 4096, 1);
  Ticks samples;
  for (std::size_t i = 0; i < intervals.size(); i += s) samples.push_back(intervals[i]);
  Ticks sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  // The starting cell is the sample at the 5th-percentile position, at least 1 so that a fit never
  // starts from a zero cell.
  const std::uint64_t base = std::max<std::uint64_t>(sorted[sorted.size() / 20], 1);
  std::optional<std::pair<u128, u128>> best;
  std::uint64_t best_matched = 0;
  // Two starting cells, base and twice base, are refined apart. The one matching the most samples
  // wins, and on a tie the earlier is kept because the comparison is strict.
  for (std::uint64_t k = 1; k <= 2; ++k) {
    u128 n = static_cast<u128>(k) * base, d = 1;
    // Each pass resets the cell to the matched samples' tick sum over their multiple sum. It stops
    // after 40 passes, when nothing matches, or when the new fraction equals the old by
    // cross-multiplication, since n and d are never reduced.
    for (int pass = 0; pass < 40; ++pass) {
      u128 sm = 0, sx = 0;
      for (const std::uint64_t x : samples) {
        if (const auto m = plain_match(p, x, n, d)) {
          sm += p.cell_multiples[*m];
          sx += x;
        }
      }
      if (sm == 0) break;
      const bool same = saturating_mul(sx, d) == saturating_mul(n, sm);
      n = sx;
      d = sm;
      if (same) break;
    }
    std::uint64_t matched = 0, first = 0;
    for (const std::uint64_t x : samples) {
      if (const auto m = plain_match(p, x, n, d)) {
        ++matched;
        if (*m == 0) ++first;
      }
    }
    // A fit that matches nothing, or never matches the first multiple, is dropped.
    if (matched == 0 || first == 0) continue;
    if (!best || matched > best_matched) {
      best = std::pair{n, d};
      best_matched = matched;
    }
  }
  if (!best) return std::nullopt;
  Observed o;
  o.n = best->first;
  o.d = best->second;
  o.span = span;
  o.histogram.assign(p.cell_multiples.size(), 0);
  std::vector<std::optional<std::size_t>> classes;
  std::uint64_t resolved = 0;
  // Every interval is classified with the chosen cell, not just the samples. Permille truncates,
  // so 995 of 1000 resolved gives 995, and the 99 intervals at least keep the divisor nonzero.
  for (const std::uint64_t x : intervals) {
    classes.push_back(plain_match(p, x, o.n, o.d));
    if (classes.back()) {
      ++resolved;
      ++o.histogram[*classes.back()];
    }
  }
  o.permille = resolved * 1000 / intervals.size();
  const auto at_landmark = [&](std::size_t i) {
    return classes[i] && p.cell_multiples[*classes[i]] == p.landmark_multiple;
  };
  std::vector<std::size_t> landmarks;
  std::size_t run = 0, start = 0;
  // i runs one past the end so that a landmark run reaching the last interval is still closed.
  // Each run of at least landmark_run intervals at the landmark multiple records its start. Runs
  // do not join across the revolution's end, and with landmark_run zero a non-landmark position
  // also counts, recorded at i.
  for (std::size_t i = 0; i <= intervals.size(); ++i) {
    if (i < intervals.size() && at_landmark(i)) {
      if (run == 0) start = i;
      ++run;
      continue;
    }
    if (run >= p.landmark_run) landmarks.push_back(run > 0 ? start : i);
    run = 0;
  }
  o.landmarks = landmarks.size();
  // Every per-th landmark, from the first, starts a record; per is at least 1.
  const std::size_t per = std::max<std::size_t>(p.landmarks_per_record, 1);
  std::vector<std::size_t> records;
  for (std::size_t i = 0; i < landmarks.size(); i += per) records.push_back(landmarks[i]);
  // With fewer than two records there is no spacing to measure, so the observation returns without
  // spacing or departure.
  if (records.size() < 2) return o;
  // Adds the multiples of intervals a through b−1; any unresolved interval in the range makes the
  // whole sum 0.
  const auto sum = [&](std::size_t a, std::size_t b) -> std::uint64_t {
    std::uint64_t total = 0;
    for (std::size_t i = a; i < b; ++i) {
      if (!classes[i]) return 0;
      total += p.cell_multiples[*classes[i]];
    }
    return total;
  };
  Ticks spacings;
  for (std::size_t j = 1; j < records.size(); ++j) spacings.push_back(sum(records[j - 1], records[j]));
  // The last spacing wraps from the last record through the revolution's end to the first record.
  // Its two parts are summed on their own, so an unresolved interval zeroes only its part.
  spacings.push_back(sum(records.back(), intervals.size()) + sum(0, records.front()));
  o.has_spacing = true;
  o.median_spacing = median(spacings);
  Ticks deviations;
  std::size_t departing = 0;
  for (std::size_t j = 0; j < spacings.size(); ++j) {
    deviations.push_back(spacings[j] > o.median_spacing ? spacings[j] - o.median_spacing
                                                        : o.median_spacing - spacings[j]);
    // With >=, the last of several equally large deviations is taken as departing.
    if (deviations[j] >= deviations[departing]) departing = j;
  }
  o.deviation = median(deviations);
  // A record is departing only when its spacing differs from the median. Its start tick is scaled
  // to cycles_per_rotation over the span: a record at tick 50000 in a span of 200000, under a
  // profile with 360 cycles, gives 90. A result past 64 bits becomes 0.
  if (spacings[departing] != o.median_spacing) {
    const u128 angle = static_cast<u128>(t[records[departing]]) * p.cycles_per_rotation / std::max<std::uint64_t>(span, 1);
    o.departure = angle > UINT64_MAX ? 0 : static_cast<std::uint64_t>(angle);
  }
  return o;
}

// The finding the definition gives for one location of the capture.
IntervalFinding plain_finding(const DriveProfile& p, const FluxCapture& capture, const Location& location) {
  // Each run's transitions are read once, and every observation header naming that run cuts its
  // window from them; only windows that yield an observation are kept.
  const CaptureLocationEntry* entry = find_capture_location(capture, location);
  std::vector<Observed> usable;
  for (const CaptureRunHeader& run : entry->runs) {
    const Ticks ticks = read_run_transitions(capture, location, run).value();
    for (const ObservationHeader& h : entry->observations) {
      if (h.run_ordinal != run.ordinal) continue;
      if (auto o = plain_observation(p, collect_ticks_in_window(ticks, h.start, h.end), h.span)) usable.push_back(*o);
    }
  }
  IntervalFinding f;
  if (usable.empty()) {
    f.refusal = "no interval population resolves into this family's cell multiples";
    return f;
  }
  const std::uint64_t per = std::max<std::uint64_t>(p.landmarks_per_record, 1);
  Ticks records, spacings, deviations, cells, permilles;
  for (const Observed& o : usable) {
    // The record count floors the landmark count by landmarks_per_record: 25 landmarks at 2 per
    // record give 12.
    records.push_back(o.landmarks / per);
    if (o.has_spacing) spacings.push_back(o.median_spacing);
    deviations.push_back(o.deviation);
    // The cell is expressed in thousandths of a cycle, n·cycles·1000 / (d·span). A cell of 80
    // ticks in a span of 200000 with 1000 cycles gives 400; saturation caps the result at
    // UINT64_MAX.
    const u128 scaled = saturating_mul(saturating_mul(o.n, static_cast<u128>(p.cycles_per_rotation)), 1000);
    const u128 q = scaled / saturating_mul(o.d, static_cast<u128>(std::max<std::uint64_t>(o.span, 1)));
    cells.push_back(q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q));
    permilles.push_back(o.permille);
    // The departure comes from the first usable observation that has one.
    if (!f.departure && o.departure) f.departure = o.departure;
  }
  f.median_records = static_cast<std::uint32_t>(median(records));
  if (!spacings.empty()) f.median_spacing = median(spacings);
  // An observation agrees when its record count equals the median and either its spacing equals
  // the median spacing or, when no observation had a spacing, it has none either.
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (records[i] != f.median_records) continue;
    if (f.median_spacing ? usable[i].has_spacing && usable[i].median_spacing == *f.median_spacing
                         : !usable[i].has_spacing) {
      ++f.agreeing;
    }
  }
  f.spacing_deviation = median(deviations);
  f.median_cell_milli = median(cells);
  // For each multiple, spread adds the gap between the largest and smallest count across
  // observations, and the median count goes to multiple_medians.
  for (std::size_t i = 0; i < p.cell_multiples.size(); ++i) {
    Ticks counts;
    for (const Observed& o : usable) counts.push_back(o.histogram[i]);
    f.spread += *std::max_element(counts.begin(), counts.end()) - *std::min_element(counts.begin(), counts.end());
    f.multiple_medians.push_back(median(counts));
  }
  f.median_resolved_permille = static_cast<std::uint32_t>(median(permilles));
  return f;
}

// Records of blocks and landmark runs at a cell, with jitter, spurious and long gaps.
Ticks revolution(std::mt19937_64& random, std::uint64_t cell, std::uint64_t jitter, int records, int noise_every,
                 bool long_gaps) {
  // Each record is a landmark run of single cells followed by 120 intervals of one to three cells.
  Ticks out;
  for (int r = 0; r < records; ++r) {
    // The bound is drawn afresh at each check, so the run stops at 10, 11 or 12 intervals.
    for (int i = 0; i < 10 + static_cast<int>(random() % 3); ++i) out.push_back(cell);  // a landmark run
    for (int i = 0; i < 120; ++i) out.push_back(cell * (1 + random() % 3));
  }
  for (auto& x : out) {
    // Jitter is uniform in [−jitter, +jitter]. Noise then replaces a value with 1 to 4·cell at a
    // chance of 1 in noise_every, and a long gap of 70000 to 169999 ticks, at 1 in 500, replaces
    // whatever came before.
    if (jitter != 0) x = x + random() % (2 * jitter + 1) - jitter;
    if (noise_every != 0 && random() % static_cast<std::uint64_t>(noise_every) == 0) x = 1 + random() % (4 * cell);
    if (long_gaps && random() % 500 == 0) x = 70000 + random() % 100000;
  }
  return out;
}

TEST(IntervalCheck, MatchesThePlainDefinition) {
  struct Case {
    const char* name;
    std::uint64_t cell, jitter;
    int records, noise_every, revolutions;
    bool long_gaps;
    bool usable = true;
  };
  const Case cases[] = {
      {"clean", 80, 0, 12, 0, 3, false},
      {"jitter", 78, 16, 21, 0, 5, false},
      // Jitter at the tolerance: intervals on both sides of 0.3 cell.
      {"jitter at the tolerance", 80, 26, 19, 0, 4, false},
      {"noise", 96, 10, 17, 7, 6, false},
      {"mostly noise", 90, 30, 4, 2, 3, false},
      {"gaps past the remembered values", 85, 8, 18, 0, 4, true},
      {"a long revolution, sampled", 80, 12, 60, 40, 2, false},
      {"short revolutions and one of 100 transitions", 80, 5, 0, 0, 3, false},
      {"only short revolutions", 80, 5, 0, 0, 2, false, false},
  };
  // A fixed seed makes every case's revolutions the same on each run; the cases draw from the one
  // generator in order.
  std::mt19937_64 random(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ticks> revolutions;
    for (int r = 0; r < c.revolutions; ++r) {
      Ticks rev = revolution(random, c.cell, c.jitter, c.records, c.noise_every, c.long_gaps);
      // Cases with no records replace each revolution with 60 + 20·r single cells, so three
      // revolutions give 60, 80 and 100 intervals.
      if (c.records == 0) rev.assign(60 + 20 * r, c.cell);  // 60, 80: too few transitions; 100 enough
      revolutions.push_back(rev);
    }
    std::vector<kvtest::MemoryMember> members;
    members.emplace_back("k00.0.raw", stream_of_revolutions(revolutions));
    auto set = kvtest::read_members(members);
    ASSERT_TRUE(set) << refusal_of(set);
    const Location location{kKryoFluxFormat, {0, 1}, 0};
    // The check and the plain definition read the same capture at the same location, and every
    // field below must match.
    const auto found = check_intervals(kProfileC1541, set->capture, location);
    ASSERT_TRUE(found) << refusal_of(found);
    const IntervalFinding expected = plain_finding(kProfileC1541, set->capture, location);
    // Only revolutions of 99 transitions or fewer leave nothing to judge.
    EXPECT_EQ(expected.refusal.has_value(), !c.usable);
    EXPECT_EQ(found->refusal, expected.refusal);
    EXPECT_EQ(found->multiple_medians, expected.multiple_medians);
    EXPECT_EQ(found->median_cell_milli, expected.median_cell_milli);
    EXPECT_EQ(found->median_resolved_permille, expected.median_resolved_permille);
    EXPECT_EQ(found->median_records, expected.median_records);
    EXPECT_EQ(found->median_spacing, expected.median_spacing);
    EXPECT_EQ(found->departure, expected.departure);
    // Deviation, spread and agreeing are compared only when the definition does not refuse.
    if (!expected.refusal) {
      EXPECT_EQ(found->spacing_deviation, expected.spacing_deviation);
      EXPECT_EQ(found->spread, expected.spread);
      EXPECT_EQ(found->agreeing, expected.agreeing);
    }
  }
}

}  // namespace
