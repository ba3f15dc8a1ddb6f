// A FAT12 or FAT16 volume as a NamespaceCatalog: read, and written where the medium it stands
// on allows it (every byte a write changes stays in the medium's cache until a commit).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "filesystem/fat.hpp"
#include "filesystem/namespace_catalog.hpp"

namespace kolvatine {

class FatCatalog final : public NamespaceCatalog {
 public:
  // `host` is the medium the volume stands on; none where the volume was reached through a
  // layer rather than a medium, which reads it and never writes it.
  FatCatalog(VolumeLabel label, FatVolume volume, std::shared_ptr<Device> device, std::uint64_t offset,
             std::unique_ptr<NamespaceHost> host);

  std::string debug_form() const override;
  std::string kind() const override { return volume_.is_fat16 ? "FAT16" : "FAT12"; }
  bool is_volume() const override { return true; }
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override;
  Result<std::vector<std::string>> evidence() override;
  // On a medium the FAT reader checks the span and reads only it; through a layer the
  // catalog's defaults serve, as they serve every namespace read so.
  Status check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Status read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Result<std::optional<std::uint64_t>> whole_file_size(std::string_view path) override;
  Result<bool> read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer) override;
  Status write_file(std::string_view path, std::span<const std::uint8_t> contents) override;
  Status resize_file(std::string_view path, std::uint64_t size) override;
  Status write_file_at(std::string_view path, std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status make_directory(std::string_view path) override;

  const FatVolume& volume() const { return volume_; }

 private:
  // The path's components; on a medium, `empty_text` (when given) refuses an empty path first.
  Result<std::vector<std::string>> components(std::string_view path, const char* empty_text) const;
  // The medium's bound on a file's reach, where it has one.
  Status check_reach(std::string_view path, PathComponents parts);
  // A writing verb: the medium's write authority, then the path, then `body` over the volume.
  template <class F>
  Status write(std::string_view path, const char* empty_text, F&& body);

  VolumeLabel label_;
  FatVolume volume_;
  // Held for the length of each call; nothing calls one operation from inside another.
  std::mutex device_use_;
  std::shared_ptr<Device> device_;
  std::uint64_t offset_;
  std::unique_ptr<NamespaceHost> host_;
};

// Parses the boot record at `offset` of `device`, reads the label, and answers the catalog;
// `host` as FatCatalog takes it.
Result<std::unique_ptr<FatCatalog>> fat_recognize_volume(std::shared_ptr<Device> device, std::uint64_t offset,
                                                         std::unique_ptr<NamespaceHost> host = nullptr);

}  // namespace kolvatine
