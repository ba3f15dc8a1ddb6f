// Clocking one orbit of an image into the channel bits of a circular track: its coherent angles,
// the cell the recording measures, and the bits those angles make at a given cell.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "flux/physical/physical_disk_image.hpp"

namespace kolvatine {

struct MeasuredOrbit {
  std::vector<std::int64_t> angles;  // the coherent points', ascending
  double cell = 0.0;                 // angle units; 0 where nothing can be measured
};

// Refusals: those of reading the orbit's points.
Result<MeasuredOrbit> measured_orbit_cell(const PhysicalDiskImage& image, const OrbitSummary& orbit);

// A circular track of `bits` bits, most significant bit first: bit i is the i-th cell after the
// first coherent point, 1 where a transition closes the cell; the last bit is the transition of
// the first coherent point.
struct TrackBits {
  std::vector<std::uint8_t> bytes;  // ceil(bits / 8)
  std::uint64_t bits = 0;
};

// The most bits a packed track may hold: what the g64's 16-bit length field states (65,535
// bytes), many times the longest track any 1541 zone records, so that no cell however small
// can make a track without end.
inline constexpr std::uint64_t kMostTrackBits = 65535 * 8;

// The angles clocked at `cell` (each interval round(diff / cell) cells, at least one); none when
// the track would run past kMostTrackBits.
std::optional<TrackBits> pack_orbit_bits(const std::vector<std::int64_t>& angles, double cell);

}  // namespace kolvatine
