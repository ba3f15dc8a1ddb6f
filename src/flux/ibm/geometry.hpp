// The uniform geometry an IBM recording's own records state, and the read-only byte extent
// composed over them, so a filesystem on the recording opens through the same seam as a
// sector image. Every number comes from the records, never from the drive profile.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "flux/ibm/sectors.hpp"
#include "io/device.hpp"

namespace kolvatine {

struct IbmGeometry {
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint8_t first_sector = 0;
  std::uint32_t sector_bytes = 0;
  std::uint64_t length_bytes() const {
    return std::uint64_t{cylinders} * heads * sectors_per_track * sector_bytes;
  }
  bool operator==(const IbmGeometry&) const = default;
};

Result<IbmGeometry> compose_ibm_geometry(const IbmSectors& sectors);

// Blocks ordered cylinder-major, then head, then sector, as a sector image is. A record the
// recording never stated, or one whose checks disagree, is a hole: a read touching it is
// refused naming the address, and nothing is zeroed. Writes are always refused.
class IbmExtent final : public Device {
 public:
  IbmExtent(std::shared_ptr<const IbmSectors> sectors, IbmGeometry geometry)
      : sectors_(std::move(sectors)), geometry_(geometry) {}
  const IbmGeometry& geometry() const { return geometry_; }
  const IbmSectors& sectors() const { return *sectors_; }

  std::uint64_t len() const override { return geometry_.length_bytes(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  std::shared_ptr<const IbmSectors> sectors_;
  IbmGeometry geometry_;
};

// The extent over `sectors`, or the geometry's refusal.
Result<std::shared_ptr<IbmExtent>> ibm_geometry_result(std::shared_ptr<const IbmSectors> sectors);

}  // namespace kolvatine
