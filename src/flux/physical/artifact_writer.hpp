// Writes an image as a new physical-disk artifact. The payload order is fixed and the compressor
// deterministic, so one image always spells the same file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/physical_disk_image.hpp"

namespace kolvatine {

struct FluxWriteReport {
  std::string path;
  std::uint64_t artifact_bytes = 0;
  std::uint64_t orbits = 0;
  std::uint64_t points = 0;
  LossAccount declared_loss;  // always empty: the artifact carries the whole image
};

// The artifact's bytes: magic, sentinel, version, then the zlib stream of the payload. Refusals:
// those of reading the orbits' points back.
Result<std::vector<std::uint8_t>> encode_physical_disk_artifact(const PhysicalDiskImage& image);

// Writes the artifact to `destination`, which must not exist, through a temporary file beside it
// moved into place without replacing anything. Refusals: "cannot write '{}': something is
// already there, and a destination this library did not create is never overwritten" (before
// anything else), the encoding's, and the placement's (all io). The image is not changed.
Result<FluxWriteReport> write_physical_disk_artifact(const PhysicalDiskImage& image, const std::string& destination);

}  // namespace kolvatine
