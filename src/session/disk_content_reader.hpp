// A disk medium's content as a read-only Device for admission's own reads (the partition table,
// the boot records the geometry weighs): through the medium's cache, with the open's readable
// extents and the image's lost sectors refused exactly as every other content read refuses them.
#pragma once

#include "session/disk_medium.hpp"

namespace kolvatine {

class DiskContentReader final : public Device {
 public:
  explicit DiskContentReader(DiskMedium& medium) : medium_(medium) {}
  std::uint64_t len() const override { return medium_.image->size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return disk_content_read(medium_, offset, buffer);
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "admission reads a medium's content and never writes it");
  }
  Status flush() override { return {}; }

 private:
  DiskMedium& medium_;
};

}  // namespace kolvatine
