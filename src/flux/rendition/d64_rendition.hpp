// The d64 rendition: the recording's own 1541 sectors, read by the group code from each orbit
// clocked at its measured cell and laid into the CBM DOS grid at the address their header
// states, when the orbit lies within half a track of that track. Nothing is repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/physical_disk_image.hpp"
#include "flux/rendition/d64_grid.hpp"

namespace kolvatine {

struct D64Report {
  std::optional<std::string> path;  // set once written
  std::uint64_t artifact_bytes = 0;
  std::uint64_t blocks_read = 0;
  std::uint64_t blocks_defined = kD64Blocks;
  std::uint64_t failed_checksums = 0;
  std::vector<D64Block> missing;  // grid order
  LossAccount declared_loss;      // sorted by code
  bool operator==(const D64Report&) const = default;
};

struct D64Rendition {
  std::vector<std::uint8_t> bytes;
  D64Report report;
};

// Refusals: the one-surface rule's and those of reading the points. An image with nothing to
// read renders as 683 absent blocks.
Result<D64Rendition> render_d64(const PhysicalDiskImage& image);
Result<D64Report> describe_d64(const PhysicalDiskImage& image);

}  // namespace kolvatine
