// A FAT volume reached through a layer rather than a medium, as a NamespaceCatalog.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "filesystem/fat.hpp"
#include "filesystem/namespace_catalog.hpp"

namespace kolvatine {

class FatDeviceCatalog final : public NamespaceCatalog {
 public:
  FatDeviceCatalog(VolumeLabel label, std::string kind, FatVolume volume, std::shared_ptr<Device> device,
                   std::uint64_t offset);

  std::string debug_form() const override;
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override;
  Result<std::vector<std::string>> evidence() override;
  // Reads the whole file to serve any span of it.
  Status read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  const std::string& kind() const { return kind_; }
  const FatVolume& volume() const { return volume_; }

 private:
  VolumeLabel label_;
  std::string kind_;  // "FAT12" or "FAT16"
  FatVolume volume_;
  // Held for the length of each call that reads; nothing calls one operation from inside another.
  std::mutex device_use_;
  std::shared_ptr<Device> device_;
  std::uint64_t offset_;
};

// Parses the boot record at `offset`, reads the label and facts, and answers the catalog.
Result<std::unique_ptr<FatDeviceCatalog>> fat_recognize_volume(std::shared_ptr<Device> device, std::uint64_t offset);

}  // namespace kolvatine
