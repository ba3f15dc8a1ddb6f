/*
 * Serves a FAT12 or FAT16 volume's namespace calls: each call splits the path, takes the device
 * lock and hands the components to the FAT reader or writer functions over the stored volume and
 * device. Behaviour turns on `host_`. With a medium host, empty file paths are refused, whole-file
 * reads are first checked against the host's reach bound, span reads go straight to the FAT
 * reader, and writes first ask the host for write authority. Without one, span and whole-file
 * reads fall back to the NamespaceCatalog defaults, and every write is refused.
 * fat_recognize_volume parses the boot record, reads the label and builds the catalog.
 */
#include "filesystem/fat_catalog.hpp"

#include "common/format_text.hpp"
#include "filesystem/fat_write.hpp"

namespace kolvatine {

namespace {

// Refusal text for verbs that need a file; components only raises it when a host is present.
constexpr const char kFilePathRequired[] = "a file path is required";

// Moves the name out of the FatStat; the trailing braces leave the entry's last field default.
Entry entry_of(FatStat&& s) {
  return Entry{std::move(s.name), s.is_directory ? EntryKind::Directory : EntryKind::File, s.size, {}};
}

}  // namespace

FatCatalog::FatCatalog(VolumeLabel label, FatVolume volume, std::shared_ptr<Device> device, std::uint64_t offset,
                       std::unique_ptr<NamespaceHost> host)
    : label_(std::move(label)), volume_(std::move(volume)), device_(std::move(device)), offset_(offset),
      host_(std::move(host)) {}

std::string FatCatalog::debug_form() const {
  return format_text("FatCatalog {{ kind: \"{}\", offset: {} }}", kind(), offset_);
}

// With `empty_text` null, or with no host, an empty path passes through as the root's empty
// component list rather than being refused.
Result<std::vector<std::string>> FatCatalog::components(std::string_view path, const char* empty_text) const {
  std::vector<std::string> parts = KV_TRY(split_catalog_path(path));
  if (parts.empty() && empty_text && host_) return fail_io(ErrorCategory::Io, empty_text);
  return parts;
}

// Passes when there is no host or the host sets no read bound; otherwise it walks the file's chain
// for the end of its device bytes, so it must run under the device lock, as every caller does.
Status FatCatalog::check_reach(std::string_view path, PathComponents parts) {
  if (!host_ || !host_->bounds_reads()) return {};
  const std::uint64_t end = KV_TRY(fat_resolve_file(volume_, *device_, parts));
  return host_->check_reach(format_text("'{}'", path), end);
}

// Passes no empty text, so an empty path lists the root directory.
Result<std::vector<Entry>> FatCatalog::entries(std::string_view path) {
  const std::vector<std::string> parts = KV_TRY(components(path, nullptr));
  std::lock_guard lock(device_use_);
  std::vector<FatStat> listed = KV_TRY(fat_entries(volume_, *device_, parts));
  std::vector<Entry> out;
  out.reserve(listed.size());
  for (FatStat& s : listed) out.push_back(entry_of(std::move(s)));
  return out;
}

// Refuses an empty path whether or not a host is present, unlike the verbs that go through
// components.
Result<std::optional<Entry>> FatCatalog::stat(std::string_view path) {
  const std::vector<std::string> parts = KV_TRY(split_catalog_path(path));
  if (parts.empty()) return fail_io(ErrorCategory::Io, "a path is required");
  std::lock_guard lock(device_use_);
  std::optional<FatStat> found = KV_TRY(fat_stat(volume_, *device_, parts));
  if (!found) return std::optional<Entry>();
  return std::optional<Entry>(entry_of(std::move(*found)));
}

// The reach check runs before any data is read, so a file extending past the host's bound is
// refused without reading it.
Result<std::vector<std::uint8_t>> FatCatalog::read_file(std::string_view path) {
  const std::vector<std::string> parts = KV_TRY(components(path, kFilePathRequired));
  std::lock_guard lock(device_use_);
  KV_CHECK(check_reach(path, parts));
  return fat_read_file(volume_, *device_, parts);
}

// Answers the label read once at recognition; it is never read again from the device.
Result<std::optional<VolumeLabel>> FatCatalog::label() { return std::optional<VolumeLabel>(label_); }

// The wording tells a volume on a medium apart from one reached through a composing layer.
Result<std::vector<std::string>> FatCatalog::evidence() {
  if (host_) return std::vector<std::string>{"a FAT boot record recognized at the partition's first sector"};
  return std::vector<std::string>{format_text("a {} boot record recognized at the extent's first sector, read through "
                                              "the layer that composed the extent rather than through a medium",
                                              kind())};
}

Status FatCatalog::check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  if (!host_) return NamespaceCatalog::check_file_span(path, offset, length);
  const std::vector<std::string> parts = KV_TRY(components(path, kFilePathRequired));
  std::lock_guard lock(device_use_);
  KV_CHECK(fat_check_file_span(volume_, *device_, parts, offset, length));
  return {};
}

Status FatCatalog::read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!host_) return NamespaceCatalog::read_file_at(path, offset, buffer);
  const std::vector<std::string> parts = KV_TRY(components(path, kFilePathRequired));
  std::lock_guard lock(device_use_);
  KV_CHECK(check_reach(path, parts));
  return fat_read_file_at(volume_, *device_, parts, offset, buffer);
}

Result<std::optional<std::uint64_t>> FatCatalog::whole_file_size(std::string_view path) {
  if (!host_) return NamespaceCatalog::whole_file_size(path);
  const std::vector<std::string> parts = KV_TRY(components(path, kFilePathRequired));
  std::lock_guard lock(device_use_);
  KV_CHECK(check_reach(path, parts));
  // Planning repeats every refusal fat_read_file would give, so this size agrees with what
  // read_file would return.
  const FatFileRead plan = KV_TRY(fat_plan_file_read(volume_, *device_, parts));
  // A chain reaching past the device is read as read_file reads it, to meet the device's own
  // refusal where it does.
  if (!plan.on_device) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(plan.size);
}

Result<bool> FatCatalog::read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer) {
  if (!host_) return NamespaceCatalog::read_whole_file_into(path, buffer);
  const std::vector<std::string> parts = KV_TRY(components(path, kFilePathRequired));
  std::lock_guard lock(device_use_);
  KV_CHECK(check_reach(path, parts));
  const FatFileRead plan = KV_TRY(fat_plan_file_read(volume_, *device_, parts));
  // Answers false without reading anything when the chain leaves the device or the buffer differs
  // in size, e.g. a 512-byte buffer for a 1000-byte file.
  if (!plan.on_device || plan.size != buffer.size()) return false;
  KV_CHECK(fat_read_planned(volume_, *device_, plan, buffer));
  return true;
}

// Order matters: a missing host or a read-only medium refuses before the path is even split, and
// the lock is taken only once the path is valid.
template <class F>
Status FatCatalog::write(std::string_view path, const char* empty_text, F&& body) {
  if (!host_) return fail(not_writable());
  KV_CHECK(host_->check_writable());
  const std::vector<std::string> parts = KV_TRY(components(path, empty_text));
  std::lock_guard lock(device_use_);
  return body(PathComponents(parts));
}

Status FatCatalog::write_file(std::string_view path, std::span<const std::uint8_t> contents) {
  return write(path, kFilePathRequired,
               [&](PathComponents parts) { return fat_write_file(volume_, *device_, parts, contents); });
}

Status FatCatalog::resize_file(std::string_view path, std::uint64_t size) {
  return write(path, kFilePathRequired,
               [&](PathComponents parts) { return fat_resize_file(volume_, *device_, parts, size); });
}

Status FatCatalog::write_file_at(std::string_view path, std::uint64_t offset, std::span<const std::uint8_t> data) {
  return write(path, kFilePathRequired,
               [&](PathComponents parts) { return fat_write_file_at(volume_, *device_, parts, offset, data); });
}

// Passes no empty text, so an empty path is not refused here and reaches fat_make_directory as is.
Status FatCatalog::make_directory(std::string_view path) {
  return write(path, nullptr, [&](PathComponents parts) { return fat_make_directory(volume_, *device_, parts); });
}

// Both steps can fail; either failure is returned before any catalog exists, and the device and
// host are moved in only on success.
Result<std::unique_ptr<FatCatalog>> fat_recognize_volume(std::shared_ptr<Device> device, std::uint64_t offset,
                                                         std::unique_ptr<NamespaceHost> host) {
  FatVolume volume = KV_TRY(parse_fat_boot_record(*device, offset));
  FatFacts facts = KV_TRY(read_fat_label(volume, *device));
  return std::make_unique<FatCatalog>(std::move(facts.label), std::move(volume), std::move(device), offset,
                                      std::move(host));
}

}  // namespace kolvatine
