/*
 * Reads one orbit's points, keeps the angles of coherent ones and measures their cell over a
 * revolution of kAngularDivisions. pack_orbit_bits then turns the intervals between successive
 * angles into a circular bit track, each interval a run of zeros closed by a one.
 */
#include "flux/rendition/orbit_track_bits.hpp"

#include <algorithm>
#include <cmath>

#include "common/saturating_cast.hpp"
#include "flux/analysis/revolution_intervals.hpp"

namespace kolvatine {

Result<MeasuredOrbit> measured_orbit_cell(const PhysicalDiskImage& image, const OrbitSummary& orbit) {
  const std::vector<FluxPoint> points = KV_TRY(read_orbit_points(image, orbit));
  MeasuredOrbit measured;
  measured.angles.reserve(orbit.coherent);
  for (const FluxPoint& point : points) {
    if (is_coherent(point.state)) measured.angles.push_back(static_cast<std::int64_t>(point.angle));
  }
  measured.cell = measured_cell_length(measured.angles, static_cast<std::int64_t>(kAngularDivisions));
  return measured;
}

std::optional<TrackBits> pack_orbit_bits(const std::vector<std::int64_t>& angles, double cell) {
  TrackBits track;
  const std::size_t m = angles.size();
  for (std::size_t i = 0; i < m; ++i) {
    std::int64_t diff = angles[(i + 1) % m] - angles[i];
    // The last interval wraps from the final angle back to the first, and a step of zero or less
    // gains a full revolution, so a single angle spans the whole circle.
    if (diff < 1) diff += static_cast<std::int64_t>(kAngularDivisions);
    const std::uint64_t cells =
        std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::round(static_cast<double>(diff) / cell)), 1);
    // Comparing against the room left cannot overflow, where adding first could.
    if (cells > kMostTrackBits - track.bits) return std::nullopt;
    track.bits += cells;
    const std::uint64_t bit = track.bits - 1;
    if (track.bytes.size() <= bit / 8) track.bytes.resize(bit / 8 + 1, 0);
    track.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  return track;
}

}  // namespace kolvatine
