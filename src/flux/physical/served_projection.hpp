// The image served as the 1541 family's flux medium: each coherent point's angle carried to a
// cycle of the c1541 circle by one multiplication, at full strength, one location per placed
// orbit, and everything the medium cannot carry declared.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/physical/physical_disk_image.hpp"

namespace kolvatine {

struct ServedProjection {
  FluxMedium medium;  // sealed and open
  // In the order first declared: callers that report them sort them by code.
  LossAccount losses;
};

// The resident bound of a projection whose caller names none.
inline constexpr std::uint64_t kServedProjectionCacheBytes = 134217728;

// The medium is opened with `cache_bytes` as its resident bound. Refusals: the one-surface rule's, "half-track {} overruns the revolution on a rounding
// collision", "the image holds no on-grid orbit with any coherent point to serve" (both invalid
// image, format "kolvatine"), and those of reading the points, of session storage and of the
// medium builder.
Result<ServedProjection> served_projection(const PhysicalDiskImage& image,
                                           std::uint64_t cache_bytes = kServedProjectionCacheBytes);

}  // namespace kolvatine
