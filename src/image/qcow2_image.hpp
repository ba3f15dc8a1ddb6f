// The qcow2 disk image as the rest of the system sees it, and the qcow2 image adapter.
#pragma once

#include <memory>

#include "image/image_adapter.hpp"
#include "image/qcow2.hpp"

namespace kolvatine {

// The virtual disk of one qcow2 image, over its claimed container file and its backing chain.
// Writes come only from a commit, which snapshots the L1 table first and puts the snapshot back
// whenever the failed commit left the file as it was.
// The L1 table as a commit snapshots it.
struct Qcow2L1Snapshot final : MetadataSnapshot {
  explicit Qcow2L1Snapshot(std::vector<std::uint64_t> table) : l1(std::move(table)) {}
  std::vector<std::uint64_t> l1;
};

class Qcow2Image final : public DiskImage {
 public:
  explicit Qcow2Image(Qcow2 qcow2) : qcow2_(std::move(qcow2)) {}

  std::uint64_t len() const override { return qcow2_.header.virtual_size; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return qcow2_read_at(qcow2_, offset, buffer);
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return qcow2_write(qcow2_, offset, data);
  }
  std::string debug_form() const override { return "Qcow2Image(" + debug_qcow2(qcow2_) + ")"; }
  HostDevice& host() override { return *qcow2_.device; }
  std::unique_ptr<MetadataSnapshot> metadata_snapshot() const override {
    return std::make_unique<Qcow2L1Snapshot>(qcow2_.l1);
  }
  void restore_metadata(std::unique_ptr<MetadataSnapshot> snapshot) override {
    if (auto* l1 = dynamic_cast<Qcow2L1Snapshot*>(snapshot.get())) qcow2_.l1 = std::move(l1->l1);
  }
  ContainerVersion container_version() const override { return Qcow2ContainerVersion{qcow2_.header.version}; }

  const Qcow2& qcow2() const { return qcow2_; }

 private:
  Qcow2 qcow2_;
};

class Qcow2Adapter final : public ImageAdapter {
 public:
  const FormatDescriptor& descriptor() const override;
  ImageClaim probe(const ProbeInput& input) const override;
  // Opens the image over the identification device without its chain and reports what its
  // virtual disk holds.
  Result<std::vector<FilesystemFinding>> identify(ProbeSource& source, std::vector<std::string>& lines) const override;
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                          const std::optional<std::string>& name) const override;
};

const Qcow2Adapter& qcow2_adapter();

}  // namespace kolvatine
