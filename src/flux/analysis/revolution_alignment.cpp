#include "flux/analysis/revolution_alignment.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "flux/analysis/revolution_intervals.hpp"

namespace kolvatine {

namespace {

using i128 = __int128;

// The difference of two intervals, each a difference of angles: exact in 128 bits whatever the
// angles are.
i128 interval_gap(std::span<const std::int64_t> a, std::size_t i, std::span<const std::int64_t> b, std::size_t j) {
  return (static_cast<i128>(a[i + 1]) - a[i]) - (static_cast<i128>(b[j + 1]) - b[j]);
}

i128 magnitude(i128 value) { return value < 0 ? -value : value; }

bool within(i128 value, std::int64_t tolerance) { return magnitude(value) <= tolerance; }

// How far apart the stretches a[from_a..to_a] and b[from_b..to_b] are in length.
i128 stretch_gap(std::span<const std::int64_t> a, std::size_t from_a, std::size_t to_a,
                 std::span<const std::int64_t> b, std::size_t from_b, std::size_t to_b) {
  return magnitude((static_cast<i128>(a[to_a]) - a[from_a]) - (static_cast<i128>(b[to_b]) - b[from_b]));
}

// Both revolutions start at the same index, so their first transitions lie at nearly the same
// angle; a transition one of them holds before the other's first (one that fell on the other
// side of the index in the other revolution, or was lost there) is skipped rather than paired.
std::pair<std::size_t, std::size_t> first_pairing(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i + 1 < b.size() && magnitude(static_cast<i128>(b[i + 1]) - a[0]) < magnitude(static_cast<i128>(b[i]) - a[0]))
    ++i;
  if (i == 0) {
    while (j + 1 < a.size() &&
           magnitude(static_cast<i128>(a[j + 1]) - b[0]) < magnitude(static_cast<i128>(a[j]) - b[0]))
      ++j;
  }
  return {i, j};
}

}  // namespace

int lookahead_matches(std::span<const std::int64_t> a, std::size_t i, std::span<const std::int64_t> b, std::size_t j,
                      std::int64_t tolerance) {
  for (int s = 1; s <= 6; ++s) {
    const auto step = static_cast<std::size_t>(s);
    if (i + step >= a.size() || j + step >= b.size()) return s - 1;
    if (!within(interval_gap(a, i + step - 1, b, j + step - 1), tolerance)) return s - 1;
  }
  return 6;
}

std::vector<std::int64_t> align_revolutions(std::span<const std::int64_t> reference,
                                            std::span<const std::int64_t> other, std::int64_t tolerance) {
  std::vector<std::int64_t> matches(reference.size(), -1);
  if (other.empty() || reference.empty()) return matches;
  auto [i, j] = first_pairing(reference, other);  // into the other revolution, into the reference
  for (;;) {
    matches[j] = static_cast<std::int64_t>(i);
    if (j + 1 >= reference.size() || i + 1 >= other.size()) break;
    if (within(interval_gap(reference, j, other, i), tolerance)) {
      ++i;
      ++j;
      continue;
    }
    // The hypotheses in order of precedence: a transition the other revolution gained, one it
    // lost, plain noise; each as the steps it takes in the other revolution and the reference.
    struct Hypothesis {
      std::size_t di;
      std::size_t dj;
      int score;
    };
    const std::array<Hypothesis, 3> hypotheses = {{
        {2, 1, lookahead_matches(reference, j + 1, other, i + 2, tolerance)},
        {1, 2, lookahead_matches(reference, j + 2, other, i + 1, tolerance)},
        {1, 1, lookahead_matches(reference, j + 1, other, i + 1, tolerance)},
    }};
    const int best = std::max({hypotheses[0].score, hypotheses[1].score, hypotheses[2].score});
    // A hypothesis is taken only with more than four agreeing intervals after it, so the entry
    // it skips to always exists.
    if (best <= 4) {
      ++i;
      ++j;
      continue;
    }
    // Inside a run of equal intervals, or a pattern repeating every two (a gap, a sync, a
    // sector of zeros), the intervals ahead agree under more than one hypothesis. Then the
    // stretch just crossed decides: a transition gained or lost leaves its length as it was in
    // both revolutions, where a wrong hypothesis pairs transitions whole cells apart.
    const Hypothesis* chosen = nullptr;
    i128 chosen_gap = 0;
    for (const Hypothesis& h : hypotheses) {
      if (h.score != best) continue;
      const i128 gap = stretch_gap(reference, j, j + h.dj, other, i, i + h.di);
      if (chosen == nullptr || gap < chosen_gap) {
        chosen = &h;
        chosen_gap = gap;
      }
    }
    i += chosen->di;
    j += chosen->dj;
  }
  return matches;
}

bool same_track(std::span<const std::int64_t> a, std::span<const std::int64_t> b, std::int64_t revolution,
                std::int64_t tolerance, double fraction) {
  const std::vector<std::int64_t> ia = rotation_intervals(a, revolution);
  const std::vector<std::int64_t> ib = rotation_intervals(b, revolution);
  if (ia.empty() || ib.empty()) return false;
  const std::size_t count_a = ia.size();
  const std::size_t count_b = ib.size();
  const std::size_t allowed = count_a / 100 < 5 ? 4 : count_a / 100;
  const std::size_t difference = count_a > count_b ? count_a - count_b : count_b - count_a;
  if (difference > allowed) return false;

  const std::size_t m = std::min({count_a, count_b, std::size_t{256}});
  std::size_t best = 0;
  for (std::size_t s = 0; s < count_b; ++s) {
    std::size_t agreeing = 0;
    for (std::size_t k = 0; k < m; ++k) {
      if (within(static_cast<i128>(ia[k]) - ib[(s + k) % count_b], tolerance)) ++agreeing;
    }
    best = std::max(best, agreeing);
  }
  return fraction <= static_cast<double>(best) / static_cast<double>(m);
}

}  // namespace kolvatine
