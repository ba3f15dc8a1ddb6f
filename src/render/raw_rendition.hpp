// The raw rendition: every sector a medium's coordinates address, in the recording's own order
// (cylinder-major, head-minor, sectors from one), written back to back into a new raw image,
// and nothing else. It renders committed state; what a raw artifact cannot carry is declared
// in a loss account rather than dropped in silence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io/device.hpp"
#include "common/error.hpp"
#include "open/geometry.hpp"
#include "common/loss.hpp"
#include "session/medium.hpp"

namespace kolvatine {

struct RawPlan {
  GeometryCoordinates coordinates;
  std::uint64_t artifact_bytes = 0;  // cylinders x heads x sectors per track x sector bytes
  std::uint64_t sectors = 0;         // cylinders x heads x sectors per track
  LossAccount declared_loss;         // sorted by code
  std::uint64_t uncommitted_extents = 0;
};

struct RawReport {
  LossAccount declared_loss;
  std::optional<std::string> path;  // none for describe_raw
  std::uint64_t artifact_bytes = 0;
  std::uint64_t sectors_written = 0;
  GeometryCoordinates geometry;
  std::uint64_t uncommitted_extents = 0;
};

// The committed content a rendition reads: a disk image's own device (its cache bypassed),
// an authored medium's session storage. Archives, flux media and authored blanks are refused
// naming the verb.
Result<Device*> content_device(Medium& medium, std::string_view verb);

// The extents of the medium's cache holding writes not yet committed, each counted once
// whether it is resident or spilled; 0 for media without content. Spilled extents are read
// back to be told apart, so a spill that cannot be read is refused.
Result<std::uint64_t> uncommitted_extent_count(Medium& medium);

// Refusals: the content size's (naming `verb`), the geometry rules, an overflowing product
// (rule "not-sector-addressed"), content shorter than the coordinates address.
Result<RawPlan> plan_raw_rendition(PooledMedium& pooled, std::string_view verb);

// Writes the plan's artifact bytes of `device` from offset 0 into a new file at `destination`,
// created beside it under a temporary name and moved into place whole; an existing destination
// is never replaced, and a refusal leaves no file behind.
Status render_raw(const std::string& destination, const RawPlan& plan, Device& device);

// Computes the report and writes nothing.
Result<RawReport> medium_describe_raw(PooledMedium& pooled);
// Renders the committed content into a new raw image at `destination`.
Result<RawReport> medium_write_raw(PooledMedium& pooled, const std::string& destination);

namespace detail {
// render_raw with a call between the flush and the move, through which tests make a file
// appear at the destination meanwhile.
Status render_raw(const std::string& destination, const RawPlan& plan, Device& device,
                  const std::function<void(const std::string& temp)>& before_move);
}  // namespace detail

}  // namespace kolvatine
