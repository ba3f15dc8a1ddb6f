#include "flux/analysis/revolution_alignment.hpp"

#include <algorithm>

#include "flux/analysis/revolution_intervals.hpp"

namespace kolvatine {

namespace {

using i128 = __int128;

// The difference of two intervals, each a difference of angles: exact in 128 bits whatever the
// angles are.
i128 interval_gap(std::span<const std::int64_t> a, std::size_t i, std::span<const std::int64_t> b, std::size_t j) {
  return (static_cast<i128>(a[i + 1]) - a[i]) - (static_cast<i128>(b[j + 1]) - b[j]);
}

bool within(i128 value, std::int64_t tolerance) { return (value < 0 ? -value : value) <= tolerance; }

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
  std::size_t i = 0;  // into the other revolution
  std::size_t j = 0;  // into the reference
  for (;;) {
    matches[j] = static_cast<std::int64_t>(i);
    if (j + 1 >= reference.size() || i + 1 >= other.size()) break;
    if (within(interval_gap(reference, j, other, i), tolerance)) {
      ++i;
      ++j;
      continue;
    }
    const int inserted = lookahead_matches(reference, j + 1, other, i + 2, tolerance);
    const int deleted = lookahead_matches(reference, j + 2, other, i + 1, tolerance);
    const int noise = lookahead_matches(reference, j + 1, other, i + 1, tolerance);
    const int best = std::max({inserted, deleted, noise});
    // A hypothesis is taken only with more than four agreeing intervals after it, so the entry
    // it skips to always exists.
    if (best <= 4) {
      ++i;
      ++j;
    } else if (inserted == best) {
      i += 2;
      j += 1;
    } else if (deleted >= std::max(noise, inserted)) {
      j += 2;
      i += 1;
    } else {
      ++i;
      ++j;
    }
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
