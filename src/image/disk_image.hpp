// An opened sector image: a Device over the presented disk, with what commit, assurance and
// geometry ask of it. A commit snapshots and restores the metadata it keeps in memory through
// the opaque token of the durability module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "durability/metadata_snapshot.hpp"
#include "image/container_version.hpp"
#include "image/format_descriptor.hpp"
#include "io/host_device.hpp"
#include "io/device.hpp"

namespace kolvatine {

class DiskImage : public Device, public ImageMetadata {
 public:
  // The flush of raw, qcow2 and VDI images alike: the container file's.
  Status flush() override { return host().flush(); }

  virtual std::string debug_form() const = 0;
  virtual std::optional<DiskDescriptor> geometry() const { return std::nullopt; }
  virtual std::vector<std::string> evidence() const { return {}; }
  virtual HostDevice& host() = 0;
  // Whether a write of the image reaches its host unchanged, at the same offset, and nothing
  // else does: the artifact is the disk byte for byte. A commit then takes the image's writes
  // as they stand instead of gathering a copy of them.
  virtual bool writes_reach_host_unchanged() const { return false; }
  virtual ContainerVersion container_version() const { return NoContainerVersion{}; }
  // The presented disk's size in bytes.
  virtual std::uint64_t size() const { return len(); }
  // What a medium's cache fills its 64 KiB extents from. An image with sectors that were never
  // recovered fills them with zeros here, so one lost sector leaves its neighbours readable,
  // and refuses them through check_recovered, which every read above the cache asks first.
  virtual Device& cache_fill_device() { return *this; }
  virtual Status check_recovered(std::uint64_t offset, std::uint64_t length) const {
    (void)offset;
    (void)length;
    return {};
  }
};

}  // namespace kolvatine
