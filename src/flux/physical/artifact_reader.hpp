// Reads a physical-disk artifact into an image. The payload is decoded into address space that
// grows only with what the stream really produces, and it is read in one forward pass; a
// surface block's orbits are checked and counted in place, then admitted from the last to the
// first by decoding each again from where it lies, so no count read from the file reserves
// memory and no orbit's points are ever held together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "flux/physical/flux_point.hpp"
#include "flux/physical/image_hole.hpp"
#include "flux/physical/physical_disk_image.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

// `bytes` is the whole file; `backing` a fresh layer backing the image keeps its points in. The
// image is sealed, with no point cache yet, and states "decoded from a kolvatine artifact".
Result<PhysicalDiskImage> read_physical_disk_artifact(std::span<const std::uint8_t> bytes, LayerBacking backing);

bool has_artifact_magic(std::span<const std::uint8_t> bytes);

// A zigzag numerator and a denominator, reduced. Refusals: "a hole's angle cannot be negative",
// "a fraction of a turn cannot be stated over zero", truncated LEB128 values.
Result<Decoded<TurnFraction>> read_turn_fraction(std::span<const std::uint8_t> payload, std::size_t offset);

// One orbit record, every point read and checked as the record's own rules say, and the orbit
// rules applied point by point: where its points begin, and what admission needs of them.
struct ArtifactOrbit {
  std::uint64_t radius = 0;
  std::size_t points_at = 0;  // payload offset of the first point
  OrbitCounts counts;
  Status orbit_check;  // check_orbit_points's answer, met when the orbit is admitted
};
Result<Decoded<ArtifactOrbit>> read_artifact_orbit(std::span<const std::uint8_t> payload, std::size_t offset);

}  // namespace kolvatine
