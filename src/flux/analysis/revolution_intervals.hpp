// The intervals around one revolution of transition angles, and the cell length they measure.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kolvatine {

// Interval k is position k+1 less position k; the last closes the circle (L + first - last).
std::vector<std::int64_t> rotation_intervals(std::span<const std::int64_t> positions, std::int64_t revolution);

// Interval k is position (k+1 mod n) less position k, plus L where that is below 1.
std::vector<std::int64_t> cyclic_intervals(std::span<const std::int64_t> positions, std::int64_t revolution);

// L over the sum of the cell classes of the revolution's cyclic intervals; 0 for fewer than two
// positions or a class sum below 1.
double measured_cell_length(std::span<const std::int64_t> positions, std::int64_t revolution);

}  // namespace kolvatine
