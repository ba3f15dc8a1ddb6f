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

// How many of the (up to) `count` intervals following a[j] and b[i] agree within the tolerance,
// counted until one disagrees.
std::size_t agreeing_run(std::span<const std::int64_t> a, std::size_t j, std::span<const std::int64_t> b,
                         std::size_t i, std::int64_t tolerance, std::size_t count) {
  std::size_t k = 0;
  while (k < count && j + k + 1 < a.size() && i + k + 1 < b.size() &&
         within(interval_gap(a, j + k, b, i + k), tolerance))
    ++k;
  return k;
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

namespace {

// The steps one decision takes in the other revolution and in the reference.
struct Step {
  std::size_t di;
  std::size_t dj;
};

constexpr std::size_t kSettled = 16;      // intervals agreeing in a row that put the walk on firm ground
constexpr std::size_t kResumeReach = 16;  // transitions either revolution may have run ahead by
constexpr std::int64_t kResumeDrift = 8;  // tolerances a pairing may sit from the firm one

// At an interval that disagrees after firm ground: a transition the other revolution gained,
// one it lost, or plain noise, judged on the (up to six) intervals after each.
Step judged_step(std::span<const std::int64_t> reference, std::size_t j, std::span<const std::int64_t> other,
                 std::size_t i, std::int64_t tolerance) {
  // The hypotheses in order of precedence: a transition the other revolution gained, one it
  // lost, plain noise.
  struct Hypothesis {
    Step step;
    int score;
  };
  const std::array<Hypothesis, 3> hypotheses = {{
      {{2, 1}, lookahead_matches(reference, j + 1, other, i + 2, tolerance)},
      {{1, 2}, lookahead_matches(reference, j + 2, other, i + 1, tolerance)},
      {{1, 1}, lookahead_matches(reference, j + 1, other, i + 1, tolerance)},
  }};
  const int best = std::max({hypotheses[0].score, hypotheses[1].score, hypotheses[2].score});
  // A hypothesis is taken only with more than four agreeing intervals after it, so the entry
  // it skips to always exists.
  if (best <= 4) return {1, 1};
  // Inside a run of equal intervals, or a pattern repeating every two (a gap, a sync, a
  // sector of zeros), the intervals ahead agree under more than one hypothesis. Then the
  // stretch just crossed decides: a transition gained or lost leaves its length as it was in
  // both revolutions, where a wrong hypothesis pairs transitions whole cells apart.
  const Hypothesis* chosen = nullptr;
  i128 chosen_gap = 0;
  for (const Hypothesis& h : hypotheses) {
    if (h.score != best) continue;
    const i128 gap = stretch_gap(reference, j, j + h.step.dj, other, i, i + h.step.di);
    if (chosen == nullptr || gap < chosen_gap) {
      chosen = &h;
      chosen_gap = gap;
    }
  }
  return chosen->step;
}

// At an interval that disagrees off firm ground, inside or just past a stretch one revolution
// read badly: the walk goes on one transition in each until it can pair the two again about
// where they met on firm ground (`firm`, the other's angle less the reference's there, which a
// bad stretch does not move) with the intervals after that pairing agreeing for a whole
// settling run. The pairing may skip a few transitions of either, where the bad stretch held
// more or fewer of them; the smallest such skip is taken.
Step resumed_step(std::span<const std::int64_t> reference, std::size_t j, std::span<const std::int64_t> other,
                  std::size_t i, std::int64_t tolerance, i128 firm) {
  const auto resumes = [&](Step s) {
    if (j + s.dj >= reference.size() || i + s.di >= other.size()) return false;
    const i128 offset = static_cast<i128>(other[i + s.di]) - reference[j + s.dj];
    return magnitude(offset - firm) <= static_cast<i128>(tolerance) * kResumeDrift &&
           agreeing_run(reference, j + s.dj, other, i + s.di, tolerance, kSettled) == kSettled;
  };
  if (resumes({1, 1})) return {1, 1};
  for (std::size_t d = 2; d <= kResumeReach + 1; ++d) {
    if (resumes({d, 1})) return {d, 1};
    if (resumes({1, d})) return {1, d};
  }
  return {1, 1};
}

// Where the walk meets the other revolution again a few transitions off the pairing it went on
// with, that pairing was wrong since the walk left firm ground at reference[firm_j], and maybe
// before: a run of equal intervals agrees at either pairing, and the stretch that told them
// apart may be the one read badly. The stretch since firm ground is paired back one to one
// from where they meet (i, j), then further back each pairing whose interval before agrees;
// earlier pairings that would cross these are unmatched.
void pair_back(std::span<const std::int64_t> reference, std::span<const std::int64_t> other, std::size_t i,
               std::size_t j, std::size_t firm_j, std::int64_t tolerance, std::vector<std::int64_t>& matches) {
  while (j > firm_j + 1 && i > 0) matches[--j] = static_cast<std::int64_t>(--i);
  while (j > 0 && i > 0) {
    // At the start of either revolution there is no interval before; the one after decides.
    const bool before = j > 1 && i > 1;
    if (!within(before ? interval_gap(reference, j - 2, other, i - 2) : interval_gap(reference, j - 1, other, i - 1),
                tolerance))
      break;
    matches[--j] = static_cast<std::int64_t>(--i);
  }
  for (std::size_t k = j; k-- > 0;) {
    if (matches[k] < 0) continue;
    if (static_cast<std::size_t>(matches[k]) < i) break;
    matches[k] = -1;
  }
}

// The walk from the pairing of other[i] with reference[j]: while the intervals after a pairing
// agree it steps one transition in each, and where one disagrees it decides how far to step.
// Each pairing goes into `matches` when there is one. The walk stops at the end of either
// revolution, after `limit` intervals compared, or once more of them disagreed than leaves
// room for `wanted` to agree; it answers how many agreed.
std::size_t walk(std::span<const std::int64_t> reference, std::span<const std::int64_t> other, std::size_t i,
                 std::size_t j, std::int64_t tolerance, std::vector<std::int64_t>* matches, std::size_t limit,
                 std::size_t wanted) {
  const std::size_t allowed = limit - std::min(limit, wanted);
  std::size_t agreed = 0;
  std::size_t disagreed = 0;
  // The intervals agreeing in a row since the walk last left agreement. A gained or lost
  // transition is judged on the few intervals after it only where the walk stood on firm
  // ground before it; inside a stretch one revolution read badly a few intervals agree by
  // chance, and a skip taken on them would carry the walk transitions off for the rest of it.
  std::size_t in_a_row = kSettled;
  std::size_t firm_i = i;  // the last pairing on firm ground
  std::size_t firm_j = j;
  for (;;) {
    if (matches != nullptr) (*matches)[j] = static_cast<std::int64_t>(i);
    if (j + 1 >= reference.size() || i + 1 >= other.size() || agreed + disagreed >= limit) break;
    if (within(interval_gap(reference, j, other, i), tolerance)) {
      ++i;
      ++j;
      ++in_a_row;
      ++agreed;
      continue;
    }
    if (++disagreed > allowed) break;
    const bool settled = in_a_row >= kSettled;
    in_a_row = 0;
    if (settled) {
      firm_i = i;
      firm_j = j;
    }
    const Step step = settled ? judged_step(reference, j, other, i, tolerance)
                              : resumed_step(reference, j, other, i, tolerance,
                                             static_cast<i128>(other[firm_i]) - reference[firm_j]);
    i += step.di;
    j += step.dj;
    if (j >= reference.size() || i >= other.size()) break;
    if (matches != nullptr && !settled && step.di != step.dj) {
      pair_back(reference, other, i, j, firm_j, tolerance, *matches);
    }
  }
  return agreed;
}

// Where the walk starts, measured by the flux. Each revolution is cut at its own index, and
// where the index lies a transition earlier or later in one of them (a capture tool's
// convention, or the index sensor's own jitter) the two begin a whole transition apart at
// nearly the same angle. Near the index there is often a run of equal intervals (a gap, a sync)
// that agrees at every such offset, so the start is the pairing from which the walk agrees
// most over a stretch well past it, the nearest in angle among equals: a transition one of
// them holds before the other's first is skipped rather than paired.
constexpr std::size_t kPairingWindow = 512;  // intervals the walk from each candidate compares
constexpr std::size_t kPairingReach = 16;    // transitions either revolution may lead by

std::pair<std::size_t, std::size_t> first_pairing(std::span<const std::int64_t> reference,
                                                  std::span<const std::int64_t> other, std::int64_t tolerance) {
  struct Candidate {
    i128 distance;
    std::size_t i;  // into the other revolution
    std::size_t j;  // into the reference
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i <= kPairingReach && i < other.size(); ++i)
    candidates.push_back({magnitude(static_cast<i128>(other[i]) - reference[0]), i, 0});
  for (std::size_t j = 1; j <= kPairingReach && j < reference.size(); ++j)
    candidates.push_back({magnitude(static_cast<i128>(reference[j]) - other[0]), 0, j});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
  const Candidate* chosen = nullptr;
  std::size_t most = 0;
  for (const Candidate& c : candidates) {
    const std::size_t wanted = chosen == nullptr ? 0 : most + 1;
    const std::size_t agreed = walk(reference, other, c.i, c.j, tolerance, nullptr, kPairingWindow, wanted);
    if (chosen == nullptr || agreed > most) {
      most = agreed;
      chosen = &c;
    }
  }
  return {chosen->i, chosen->j};
}

}  // namespace

std::vector<std::int64_t> align_revolutions(std::span<const std::int64_t> reference,
                                            std::span<const std::int64_t> other, std::int64_t tolerance) {
  std::vector<std::int64_t> matches(reference.size(), -1);
  if (other.empty() || reference.empty()) return matches;
  const auto [i, j] = first_pairing(reference, other, tolerance);
  walk(reference, other, i, j, tolerance, &matches, SIZE_MAX, 0);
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
