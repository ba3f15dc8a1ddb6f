// Interval populations for the interval analysis tests: whole multiples of a cell with jitter.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kvtest {

// `count` intervals on whole multiples (1 to max_class) of a cell, with uniform jitter of up to
// `jitter` either way, from a seeded generator.
inline std::vector<std::int64_t> quantised(std::uint64_t seed, std::size_t count, double cell, int max_class,
                                           std::int64_t jitter) {
  std::mt19937_64 random(seed);
  std::vector<std::int64_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto k = static_cast<double>(1 + random() % static_cast<std::uint64_t>(max_class));
    const std::int64_t noise =
        jitter == 0 ? 0 : static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(2 * jitter + 1)) - jitter;
    out.push_back(std::llround(k * cell) + noise);
  }
  return out;
}

}  // namespace kvtest
