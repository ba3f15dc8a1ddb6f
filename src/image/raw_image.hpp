// The image of the raw and H8D formats: the artifact is the disk, byte for byte.
#pragma once

#include <memory>

#include "image/image_adapter.hpp"

namespace kolvatine {

// Passes each call straight to the owned host device: guest offset equals host offset, and the
// image length is the device length.
class RawImage final : public DiskImage {
 public:
  explicit RawImage(std::unique_ptr<HostDevice> device) : device_(std::move(device)) {}
  std::uint64_t len() const override { return device_->len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return device_->read_at(offset, buffer); }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return device_->write_at(offset, data);
  }
  std::optional<FileRun> file_run(std::uint64_t offset, std::uint64_t length) const override {
    return device_->file_run(offset, length);
  }
  std::string debug_form() const override { return "RawImage(" + device_->debug_form() + ")"; }
  // The reference stays valid only as long as this image owns the device.
  HostDevice& host() override { return *device_; }
  // True because no call here changes offsets or bytes on their way to the host.
  bool writes_reach_host_unchanged() const override { return true; }

 private:
  std::unique_ptr<HostDevice> device_;
};

class RawAdapter final : public ImageAdapter {
 public:
  const FormatDescriptor& descriptor() const override;
  // Raw never claims content, so it is chosen only as the fallback when recognition finds no
  // winner, or by declaration.
  ImageClaim probe(const ProbeInput&) const override { return NoClaim{}; }
  // Always returns an empty list of findings and adds no notes.
  Result<std::vector<FilesystemFinding>> identify(ProbeSource&, std::vector<std::string>&) const override {
    return std::vector<FilesystemFinding>{};
  }
  // Declaring raw always stands.
  Status check_declaration(const ProbeInput&, std::string_view) const override { return {}; }
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                          const std::optional<std::string>& name) const override;
};

const RawAdapter& raw_adapter();

}  // namespace kolvatine
