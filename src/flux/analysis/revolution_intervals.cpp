/*
 * Turns one revolution's transition angles into the intervals between neighbours, and from those a
 * cell length. rotation_intervals keeps each raw difference and closes the circle with L plus the
 * first position less the last. cyclic_intervals instead lifts by L any difference below 1.
 * measured_cell_length fits an interval model to the cyclic intervals, sums their cell classes,
 * and divides the revolution by that sum.
 */
#include "flux/analysis/revolution_intervals.hpp"

#include "flux/analysis/interval_model.hpp"

namespace kolvatine {

namespace {

// Angles and the revolution come from callers' own arithmetic, but a wrapped difference must
// never become undefined behaviour: these differences wrap as two's complement instead.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps modulo 2^64, and C++20 defines the conversion back as two's
  // complement.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

std::vector<std::int64_t> rotation_intervals(std::span<const std::int64_t> positions, std::int64_t revolution) {
  std::vector<std::int64_t> intervals;
  if (positions.empty()) return intervals;
  intervals.reserve(positions.size());
  for (std::size_t k = 0; k + 1 < positions.size(); ++k) {
    intervals.push_back(wrapping_sub(positions[k + 1], positions[k]));
  }
  // Positions {10, 40, 90} with L = 100 give 30, 50 and 100 + 10 - 90 = 20.
  intervals.push_back(wrapping_sub(wrapping_add(revolution, positions.front()), positions.back()));
  return intervals;
}

std::vector<std::int64_t> cyclic_intervals(std::span<const std::int64_t> positions, std::int64_t revolution) {
  std::vector<std::int64_t> intervals;
  intervals.reserve(positions.size());
  const std::size_t n = positions.size();
  // An empty list never enters the loop, so the modulo never divides by zero.
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t d = wrapping_sub(positions[(k + 1) % n], positions[k]);
    // A single position pairs with itself: its difference is 0, so its interval becomes L.
    if (d < 1) d = wrapping_add(d, revolution);
    intervals.push_back(d);
  }
  return intervals;
}

double measured_cell_length(std::span<const std::int64_t> positions, std::int64_t revolution) {
  if (positions.size() < 2) return 0.0;
  const std::vector<std::int64_t> intervals = cyclic_intervals(positions, revolution);
  const IntervalModel model = fit_interval_model(intervals);
  std::int64_t classes = 0;
  for (std::int64_t x : intervals) {
    const int k = class_of(model, static_cast<double>(x));
    // A class of 0 still counts as one cell. With L = 600, classes 2, 3 and 0 sum to 6, giving a
    // cell of 100.
    classes += k == 0 ? 1 : k;
  }
  if (classes < 1) return 0.0;
  return static_cast<double>(revolution) / static_cast<double>(classes);
}

}  // namespace kolvatine
