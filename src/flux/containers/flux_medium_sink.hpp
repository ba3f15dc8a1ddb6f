// The sink that turns what a container reader hands on into a sealed, opened flux medium under
// the declared drive profile: every location in the profile's own numbering, every pulse a
// definite one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "flux/containers/flux_container_read.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

// The profile's fields a container reader checks an artifact against.
FluxContainerProfile flux_container_profile(const DriveProfile& profile);

class FluxMediumSink final : public FluxContainerSink {
 public:
  // The medium is opened with `cache_bytes` as its resident bound.
  FluxMediumSink(const DriveProfile& profile, std::uint64_t cache_bytes) : profile_(profile), cache_bytes_(cache_bytes) {}

  Status begin(const FluxContainerFrame& frame) override;
  Status add_location(const FluxContainerLocation& location) override;

  // Seals what was handed on and opens it; refused when the reader never began a medium.
  Result<std::shared_ptr<const FluxMedium>> finish() &&;

 private:
  const DriveProfile& profile_;
  std::uint64_t cache_bytes_;
  std::optional<FluxMediumBuilder> builder_;
};

}  // namespace kolvatine
