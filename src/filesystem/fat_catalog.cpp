#include "filesystem/fat_catalog.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

namespace {

Entry entry_of(FatStat&& s) {
  return Entry{std::move(s.name), s.is_directory ? EntryKind::Directory : EntryKind::File, s.size, {}};
}

}  // namespace

FatDeviceCatalog::FatDeviceCatalog(VolumeLabel label, std::string kind, FatVolume volume,
                                   std::shared_ptr<Device> device, std::uint64_t offset)
    : label_(std::move(label)), kind_(std::move(kind)), volume_(std::move(volume)), device_(std::move(device)),
      offset_(offset) {}

std::string FatDeviceCatalog::debug_form() const {
  return fmt::format("FatDeviceCatalog {{ kind: \"{}\", offset: {} }}", kind_, offset_);
}

Result<std::vector<Entry>> FatDeviceCatalog::entries(std::string_view path) {
  const std::vector<std::string> components = KV_TRY(split_catalog_path(path));
  std::lock_guard lock(device_use_);
  std::vector<FatStat> listed = KV_TRY(fat_entries(volume_, *device_, components));
  std::vector<Entry> out;
  out.reserve(listed.size());
  for (FatStat& s : listed) out.push_back(entry_of(std::move(s)));
  return out;
}

Result<std::optional<Entry>> FatDeviceCatalog::stat(std::string_view path) {
  const std::vector<std::string> components = KV_TRY(split_catalog_path(path));
  if (components.empty()) return fail_io(ErrorCategory::Io, "a path is required");
  std::lock_guard lock(device_use_);
  std::optional<FatStat> found = KV_TRY(fat_stat(volume_, *device_, components));
  if (!found) return std::optional<Entry>();
  return std::optional<Entry>(entry_of(std::move(*found)));
}

Result<std::vector<std::uint8_t>> FatDeviceCatalog::read_file(std::string_view path) {
  const std::vector<std::string> components = KV_TRY(split_catalog_path(path));
  std::lock_guard lock(device_use_);
  return fat_read_file(volume_, *device_, components);
}

Result<std::optional<VolumeLabel>> FatDeviceCatalog::label() { return std::optional<VolumeLabel>(label_); }

Result<std::vector<std::string>> FatDeviceCatalog::evidence() {
  return std::vector<std::string>{fmt::format("a {} boot record recognized at the extent's first sector, read through "
                                              "the layer that composed the extent rather than through a medium",
                                              kind_)};
}

Status FatDeviceCatalog::read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::vector<std::uint8_t> whole = KV_TRY(read_file(path));
  return copy_file_span(path, whole, offset, buffer);
}

Result<std::unique_ptr<FatDeviceCatalog>> fat_recognize_volume(std::shared_ptr<Device> device, std::uint64_t offset) {
  FatVolume volume = KV_TRY(parse_fat_boot_record(*device, offset));
  FatFacts facts = KV_TRY(read_fat_label(volume, *device));
  std::string kind = volume.is_fat16 ? "FAT16" : "FAT12";
  return std::make_unique<FatDeviceCatalog>(std::move(facts.label), std::move(kind), std::move(volume),
                                            std::move(device), offset);
}

}  // namespace kolvatine
