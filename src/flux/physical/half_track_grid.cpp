/*
 * Places orbits on the 96 tpi half-track grid. orbit_half_track rounds each radius to the nearest
 * index and recomputes that index's radius. It keeps the orbit only if the two lie within one
 * micrometre and the index is at most kMostHalfTrackIndex, and declares every other orbit as a
 * loss. The kept orbits come back as pointers into the image's orbit list, sorted by index.
 */
#include "flux/physical/half_track_grid.hpp"

#include <algorithm>
#include <cmath>

#include "common/format_text.hpp"
#include "common/saturating_cast.hpp"
#include "flux/store/section_keys.hpp"

namespace kolvatine {

namespace {

// Index 0 lies at 57,150 micrometres and twelve steps of 1/96 inch span 3,175 micrometres.
constexpr double kOutermostMicrons = 57150.0;
constexpr double kTwelveSteps = 12.0;
constexpr double kTwelveStepsMicrons = 3175.0;

}  // namespace

std::vector<PlacedOrbit> orbit_half_track(const PhysicalDiskImage& image, LossAccount& account) {
  std::vector<PlacedOrbit> placed;
  for (const OrbitSummary& orbit : image.orbits) {
    const double radius = static_cast<double>(orbit.radius);
    // Nearest index: for radius 56,400, (57,150 - 56,400) x 12 / 3,175 = 2.83, so n = 3.
    const std::int64_t n = saturating_cast<std::int64_t>(
        std::round((kOutermostMicrons - radius) * kTwelveSteps / kTwelveStepsMicrons));
    // A radius beyond 57,150 gives a negative n, which the unsigned cast makes huge, so it fails
    // this bound as well.
    bool on_grid = static_cast<std::uint64_t>(n) <= kMostHalfTrackIndex;
    if (on_grid) {
      // The rounding is checked back against the grid: n = 3 lies at 56,356, which is 44
      // micrometres from 56,400, so that orbit is off the grid. Radius 56,620 (n = 2, grid 56,621)
      // is one micrometre away and is kept.
      const std::int64_t grid = saturating_cast<std::int64_t>(
          std::round(kOutermostMicrons - static_cast<double>(n) * kTwelveStepsMicrons / kTwelveSteps));
      // The grid radius lies in 4,233..57,150, so the comparison is exact in signed 128 bits.
      const __int128 apart = static_cast<__int128>(grid) - static_cast<__int128>(orbit.radius);
      on_grid = apart >= -1 && apart <= 1;
    }
    if (!on_grid) {
      declare_loss(account, "orbit-off-grid",
                   "orbits whose centre radius sits off the 96 tpi grid; a C64 rendition addresses half-track slots "
                   "and has nowhere to put a band between them",
                   1);
      continue;
    }
    placed.push_back({&orbit, static_cast<std::uint64_t>(n)});
  }
  // Orbits arrive in ascending radius, which is descending index. The stable sort keeps image
  // order between two orbits within a micrometre of the same index.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const PlacedOrbit& a, const PlacedOrbit& b) { return a.half_track < b.half_track; });
  return placed;
}

Status require_one_surface(const PhysicalDiskImage& image) {
  // Orbits are sorted by surface first, so equal first and last surfaces mean one surface
  // throughout; an empty image passes.
  if (image.orbits.empty() || image.orbits.front().surface == image.orbits.back().surface) return {};
  const std::uint64_t first = image.orbits.front().surface;
  const auto second = std::find_if(image.orbits.begin(), image.orbits.end(),
                                   [&](const OrbitSummary& orbit) { return orbit.surface != first; });
  return fail(invalid_image_error_owned(
      ErrorCategory::Unsupported, kOrbitNamespace,
      format_text("the image holds orbits on surface {} as well as on surface {}, and a 1541 reads one surface: "
                  "rendered together, the second surface's orbits would be laid over the first's",
                  second->surface, first)));
}

}  // namespace kolvatine
