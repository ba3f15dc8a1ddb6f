// An opened VirtualBox disk image: the block-mapped read and write over its container file, with
// its differencing parent (if any) read through in turn, and the DiskImage that presents it.
//
// Nothing of the block map or the allocated-block count is kept in memory: every access reads
// them from the container device, so a write made inside a commit's capture is read back from
// the capture, and a commit that fails needs no metadata restored here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image/disk_image.hpp"
#include "io/host_device.hpp"
#include "image/vdi_header.hpp"

namespace kolvatine {

struct Vdi {
  std::unique_ptr<HostDevice> device;  // the container file
  VdiHeader header;
  std::unique_ptr<Vdi> parent;  // a differencing image's parent, with its own parent in turn
  // Set once the block map was found consistent with the allocated-block count, before this
  // image first allocates a block. Every allocation keeps the two consistent, so the check is
  // not repeated (a failed commit puts the file back to the state that passed it).
  bool allocation_checked = false;
  // Set once the block map was found to give every data block to one virtual block alone, and
  // none over the header or the map, before this image's first write.
  bool ownership_checked = false;
};

// "Vdi { device: ..., header: VdiHeader { ... }, parent: None }".
std::string debug_vdi(const Vdi& vdi);

// Reads the virtual disk: allocated blocks from the data area, zero blocks as zeros, free blocks
// from the parent (zeros past its end, or without one).
Status vdi_read(Vdi& vdi, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Writes the virtual disk: allocated blocks in place; a zero or free block of a dynamically
// allocated or differencing image gets a new block at the end of the data area, filled around
// the written piece with the parent's bytes (free) or zeros, then its block map entry and the
// allocated-block count. Pieces before a failure stay written.
Status vdi_write(Vdi& vdi, std::uint64_t offset, std::span<const std::uint8_t> data);

class VdiImage final : public DiskImage {
 public:
  explicit VdiImage(Vdi vdi) : vdi_(std::move(vdi)) {}
  std::uint64_t len() const override { return vdi_.header.disk_size; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return vdi_read(vdi_, offset, buffer);
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return vdi_write(vdi_, offset, data);
  }
  std::string debug_form() const override { return "VdiImage(" + debug_vdi(vdi_) + ")"; }
  HostDevice& host() override { return *vdi_.device; }
  ContainerVersion container_version() const override {
    return VdiContainerVersion{static_cast<std::uint16_t>(vdi_.header.major),
                               static_cast<std::uint16_t>(vdi_.header.minor)};
  }
  const Vdi& vdi() const { return vdi_; }

 private:
  Vdi vdi_;
};

}  // namespace kolvatine
