// Where the orbits of an image sit for a 1541: the 96 tpi half-track grid, index n at
// 57,150 - n x 3,175 / 12 micrometres (index 0 is track 1, odd indices the half-tracks between),
// indices 0 to 200, an orbit being on the grid within one micrometre.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/physical_disk_image.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kMostHalfTrackIndex = 200;

struct PlacedOrbit {
  const OrbitSummary* orbit = nullptr;  // into the image's orbit list
  std::uint64_t half_track = 0;
};

// The orbits on the grid in ascending half-track index (orbit order among equal indices); each
// orbit off the grid is declared into `account` as "orbit-off-grid".
std::vector<PlacedOrbit> orbit_half_track(const PhysicalDiskImage& image, LossAccount& account);

// The 1541 has one head, and every rendition for it places all orbits on it: an image whose
// orbits lie on more than one surface is refused rather than laid one surface over the other
// (unsupported, naming the second surface).
Status require_one_surface(const PhysicalDiskImage& image);

}  // namespace kolvatine
