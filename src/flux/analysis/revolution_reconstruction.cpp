#include "flux/analysis/revolution_reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/saturating_cast.hpp"

namespace kolvatine {

namespace {

bool in_classes(int k) { return k >= 1 && k <= kCellClasses; }

struct MeanInterval {
  double mean = 0.0;
  double spread = 0.0;
};

// The average, over every revolution that matched both ends, of each reference interval i (the
// last closing the circle); the cell period where no revolution matched both. The revolutions
// are walked one after another, each once in order; every interval's sum still takes the
// revolutions in their own order.
std::vector<MeanInterval> mean_intervals(std::span<const std::vector<std::int64_t>> aligned, std::size_t n,
                                         std::int64_t revolution, double period) {
  std::vector<double> sum(n, 0.0);
  std::vector<double> low(n, std::numeric_limits<double>::infinity());
  std::vector<double> high(n, -std::numeric_limits<double>::infinity());
  std::vector<std::size_t> count(n, 0);
  for (const std::vector<std::int64_t>& angles : aligned) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t next = i + 1 == n ? 0 : i + 1;
      if (i >= angles.size() || next >= angles.size() || angles[i] == -1 || angles[next] == -1) continue;
      __int128 d = static_cast<__int128>(angles[next]) - angles[i];
      if (d < 0) d += revolution;
      // Both conversions round the exact integer to the nearest double; the 64-bit one is an
      // instruction, the 128-bit one a library call.
      const double interval = d >= INT64_MIN && d <= INT64_MAX ? static_cast<double>(static_cast<std::int64_t>(d))
                                                               : static_cast<double>(d);
      sum[i] += interval;
      low[i] = std::min(low[i], interval);
      high[i] = std::max(high[i], interval);
      ++count[i];
    }
  }
  std::vector<MeanInterval> means(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (count[i] == 0) {
      means[i] = {period, std::numeric_limits<double>::max()};
    } else {
      means[i] = {sum[i] / static_cast<double>(count[i]),
                  count[i] >= 2 ? high[i] - low[i] : std::numeric_limits<double>::max()};
    }
  }
  return means;
}

// Where an interval of this class between these neighbours is expected to fall, before the
// alternation correction, and that correction (NaN where there is none).
std::pair<double, double> expected_interval(const IntervalModel& model, int previous, int current, int next) {
  constexpr double none = std::numeric_limits<double>::quiet_NaN();
  if (!in_classes(current)) return {current * model.cell_period, none};
  const double centroid = model.centroids[static_cast<std::size_t>(current)];
  if (!in_classes(previous) || !in_classes(next)) return {centroid, none};
  const auto slot = static_cast<std::size_t>(context_index(previous, current, next));
  const double mean = model.mean[slot];
  return {std::isnan(mean) ? centroid : mean, model.half_difference[slot]};
}

double oriented(double base, double half_difference, std::size_t i, bool add_at_odd) {
  if (std::isnan(half_difference)) return base;
  const bool add = (i % 2 == 1) == add_at_odd;
  return add ? base + half_difference : base - half_difference;
}

}  // namespace

RevolutionReconstruction reconstruct_revolutions(std::span<const std::vector<std::int64_t>> aligned,
                                                 std::int64_t revolution, const IntervalModel& model,
                                                 std::int64_t start) {
  RevolutionReconstruction out;
  const double c = model.cell_period;
  out.cell = c;
  const std::size_t n = aligned.empty() || revolution < 1 ? 0 : aligned.front().size();
  if (n == 0) return out;
  const double L = static_cast<double>(revolution);

  const std::vector<MeanInterval> means = mean_intervals(aligned, n, revolution, c);
  std::vector<int> classes(n);
  for (std::size_t i = 0; i < n; ++i) {
    classes[i] = class_of(model, means[i].mean);
  }

  std::vector<double> base(n), half(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::tie(base[i], half[i]) =
        expected_interval(model, classes[(i + n - 1) % n], classes[i], classes[(i + 1) % n]);
  }
  double sum_odd_added = 0.0, sum_even_added = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_odd_added += std::abs(means[i].mean - oriented(base[i], half[i], i, true));
    sum_even_added += std::abs(means[i].mean - oriented(base[i], half[i], i, false));
  }
  const bool add_at_odd = sum_odd_added <= sum_even_added;

  std::vector<double> corrected(n);
  std::int64_t class_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double expected = oriented(base[i], half[i], i, add_at_odd);
    corrected[i] = means[i].mean - (expected - classes[i] * c);
    class_sum += classes[i];
  }
  out.multiple_sum = class_sum;

  const double first_cell = class_sum >= 1 ? L / static_cast<double>(class_sum) : c;
  std::vector<bool> outlier(n, false);
  double outlier_length = 0.0;
  std::int64_t other_classes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    outlier[i] = std::abs(corrected[i] - classes[i] * first_cell) > kOutlierThreshold &&
                 means[i].spread <= kOutlierThreshold;
    if (outlier[i]) {
      out.outliers.push_back(i);
      outlier_length += corrected[i];
    } else {
      other_classes += classes[i];
    }
  }
  out.cell = first_cell;
  if (!out.outliers.empty() && other_classes > 0) out.cell = (L - outlier_length) / static_cast<double>(other_classes);

  std::vector<double> ideal(n);
  out.positions.resize(n);
  double running = static_cast<double>(start);
  for (std::size_t i = 0; i < n; ++i) {
    ideal[i] = outlier[i] ? corrected[i] : classes[i] * out.cell;
    const std::int64_t rounded = saturating_cast<std::int64_t>(std::round(running));
    const std::int64_t remainder = rounded % revolution;
    // The whole cells sum to the circle, so only rounding and the start's own jitter carry a
    // late transition past its end: one recorded just before the index. Taken round the circle
    // it would land before the first position and be pushed up against its predecessor, a
    // transition pair no recording holds; it stays at the circle's end instead.
    if (i > 0 && rounded >= revolution && start >= 0 && start < revolution) {
      out.positions[i] = revolution - 1;
    } else {
      out.positions[i] = remainder < 0 ? remainder + revolution : remainder;
    }
    running += ideal[i];
  }

  std::array<double, 5> a{}, b{};
  double drift = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double theta = static_cast<double>(out.positions[i]) * kTwoPi / L;
    for (std::size_t h = 0; h < 5; ++h) {
      const double angle = static_cast<double>(h + 1) * theta;
      a[h] += drift * std::cos(angle);
      b[h] += drift * std::sin(angle);
    }
    drift += corrected[i] - ideal[i];
  }
  const double count = static_cast<double>(n);
  for (std::size_t h = 0; h < 5; ++h) {
    const double x = 2.0 * a[h] / count;
    const double y = 2.0 * b[h] / count;
    out.harmonics[h] = {std::hypot(x, y), std::atan2(y, x)};
  }

  for (std::size_t i = 1; i < n; ++i) {
    if (out.positions[i] <= out.positions[i - 1]) out.positions[i] = out.positions[i - 1] + 1;
  }
  return out;
}

}  // namespace kolvatine
