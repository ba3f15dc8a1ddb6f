// Builds a physical-disk image: orbits admitted in ascending (surface, radius), each checked,
// counted and streamed into the backing as a header section and point chunks, then sealed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/flux_point.hpp"
#include "flux/physical/physical_disk_image.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/section_writer.hpp"

namespace kolvatine {

// Where admission takes an orbit's points from, one at a time in angle order.
class PointStream {
 public:
  virtual ~PointStream() = default;
  virtual Result<FluxPoint> next() = 0;
};

class ImageBuilder {
 public:
  // new_image_builder. Refusals: "an image carries the account of what produced it, so a policy
  // with nothing to say cannot build one" (no statement), the hole order's.
  static Result<ImageBuilder> start(FormFactor form_factor, std::vector<ImageHole> holes, Provenance provenance,
                                    LayerBacking backing);

  // Checks the points (check_orbit_points), skips an orbit that is not kept, refuses a second
  // orbit at the same (surface, radius) ("two orbits claim surface {} radius {}; one radius, one
  // recording"), then writes the header and the point chunks. An orbit out of key order is
  // refused by the section store.
  Status admit_orbit(std::uint64_t surface, std::uint64_t radius, std::span<const FluxPoint> points);

  // The same for points the caller has already checked and counted as it read them: `points`
  // yields exactly counts.points points.
  Status admit_checked_orbit(std::uint64_t surface, std::uint64_t radius, const OrbitCounts& counts,
                             PointStream& points);

  // Writes the index and footer; the image is sealed and has no point cache yet.
  Result<PhysicalDiskImage> finish() &&;

 private:
  ImageBuilder(PhysicalDiskImage image, OrbitSectionWriter writer)
      : image_(std::move(image)), writer_(std::move(writer)) {}

  PhysicalDiskImage image_;  // everything but the backing, which the writer holds
  OrbitSectionWriter writer_;
};

// An orbit the reconstruction of a capture made.
struct ReconstructedOrbit {
  std::uint64_t radius = 0;  // micrometres
  std::vector<FluxPoint> points;
};

// The image of one reconstructed side: every orbit on surface `side`, `orbits` listed in
// ascending step order (descending radius), form factor 5.25-inch and no holes, in a new
// private backing, sealed and with its point cache attached. Refusals: session storage's, the
// builder's, "an orbit sits at a positive radius from centre" and those of admission.
Result<PhysicalDiskImage> build_image_from_reconstruction(std::uint64_t side, const Provenance& provenance,
                                                          std::span<const ReconstructedOrbit> orbits,
                                                          std::uint64_t cache_bytes);

}  // namespace kolvatine
