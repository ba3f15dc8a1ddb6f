/*
 * Runs FAT filesystem verbs over one partition of a medium's content. Each call builds a
 * VolumeSession, which is a content device over the medium windowed to the partition's start and
 * length, and parses the boot record afresh, so nothing carries over between calls. with_volume
 * runs the checks every verb shares and then hands the parsed volume, the window device and the
 * path components to the verb's body. Reads on a narrowed disk also check that the file does not
 * reach past the bytes held.
 */
#include "model/volume_verbs.hpp"

#include <fmt/format.h>

#include "filesystem/fat_write.hpp"
#include "model/content_device.hpp"
#include "model/discovery.hpp"
#include "model/medium_verbs.hpp"
#include "partition/partition_window.hpp"

namespace kolvatine {

namespace {

// A directory flag selects Directory over File; the trailing field is left default.
Entry entry_of(const FatStat& stat) {
  return Entry{stat.name, stat.is_directory ? EntryKind::Directory : EntryKind::File, stat.size, {}};
}

// Only archive and flux media are refused here; an authored blank passes and is refused later by
// check_content. The dereference holds because content_kind_refusal returns an error for both of
// these kinds.
Status check_kind(Medium& medium, std::string_view verb) {
  if (std::holds_alternative<ArchiveMedium>(medium) || std::holds_alternative<FluxMediumRecord>(medium))
    return fail(*content_kind_refusal(medium, verb));
  return {};
}

Status check_poison(Medium& medium) {
  if (const auto* d = std::get_if<DiskMedium>(&medium); d && d->poison)
    return fail_io(ErrorCategory::Io, *d->poison);
  return {};
}

// A null empty_text lets an empty path through, so volume_entries with "" lists the root.
// Otherwise an empty split fails with that text.
Result<std::vector<std::string>> components_of(std::string_view path, const char* empty_text) {
  std::vector<std::string> parts = KV_TRY(split_catalog_path(path));
  if (parts.empty() && empty_text) return fail_io(ErrorCategory::Io, empty_text);
  return parts;
}

Status check_content(Medium& medium, std::string_view verb) {
  if (auto refusal = content_kind_refusal(medium, verb)) return fail(std::move(*refusal));
  return {};
}

// A volume parsed afresh over the partition's window of the content, for one call.
class VolumeSession {
 public:
  // content_ is declared before window_, so it is built first; window_ is constructed over it.
  // Reordering the members would build the window over an unbuilt device.
  VolumeSession(Medium& medium, VolumePlace place, std::uint64_t content)
      : content_(medium, content), window_(content_, place.start, place.length) {}
  Device& device() { return window_; }
  // The boot record is read at offset 0 of the window, which is the partition's start within the
  // content.
  Result<FatVolume> parse() { return parse_fat_boot_record(window_, 0); }

 private:
  MediumContentDevice content_;
  PartitionWindow window_;
};

// The steps every verb shares: kind, write authority, path, content; the volume opened over
// the window.
template <class F>
auto with_volume(Medium& medium, VolumePlace place, std::string_view verb, std::string_view path,
                 const char* empty_text, F&& body, bool writes = false)
    -> decltype(body(std::declval<FatVolume&>(), std::declval<Device&>(), std::declval<PathComponents>())) {
  // The kind and write access are checked before the path is parsed, so a write to a read-only
  // disk is refused even with a malformed path. Only disk media get the write-access check here.
  KV_CHECK(check_kind(medium, verb));
  if (writes)
    if (const auto* disk = std::get_if<DiskMedium>(&medium)) KV_CHECK(check_write_access(*disk));
  const std::vector<std::string> parts = KV_TRY(components_of(path, empty_text));
  KV_CHECK(check_content(medium, verb));
  KV_CHECK(check_poison(medium));
  const std::uint64_t content = KV_TRY(content_size(medium, verb));
  VolumeSession session(medium, place, content);
  FatVolume volume = KV_TRY(session.parse());
  // The body works through the window device, so FAT reads and writes pass through the medium's
  // content path and its cache.
  return body(volume, session.device(), PathComponents(parts));
}

// A read of a file on a narrowed medium must not reach past what the source holds.
Status check_reach(Medium& medium, VolumePlace place, std::string_view path, const FatVolume& volume, Device& device,
                   PathComponents parts) {
  // Only a disk medium with a narrowing condition is checked; every other medium passes.
  const auto* disk = std::get_if<DiskMedium>(&medium);
  if (!disk || !disk->narrowing.condition) return {};
  const std::uint64_t end = KV_TRY(fat_resolve_file(volume, device, parts));
  // The file's end is relative to the partition, so the start is added. For example, start 32256
  // and end 10240 give reach 42496, which is then compared with the bytes held.
  const std::uint64_t reach = place.start + end;
  if (reach > disk->narrowing.held)
    return fail(reach_refusal(disk->narrowing, fmt::format("'{}'", path), reach));
  return {};
}

}  // namespace

Result<OpenedVolume> volume_open(Medium& medium, VolumePlace place) {
  KV_CHECK(check_kind(medium, "filesystem"));
  KV_CHECK(check_content(medium, "filesystem"));
  KV_CHECK(check_poison(medium));
  const std::uint64_t content = KV_TRY(content_size(medium, "filesystem"));
  VolumeSession session(medium, place, content);
  OpenedVolume opened;
  opened.volume = KV_TRY(session.parse());
  // The label is read as part of opening, so a failed label read fails the whole open.
  opened.label = KV_TRY(read_fat_label(opened.volume, session.device())).label;
  return opened;
}

Result<std::vector<Entry>> volume_entries(Medium& medium, VolumePlace place, std::string_view path) {
  return with_volume(medium, place, "entries", path, nullptr,
                     [](FatVolume& v, Device& d, PathComponents parts) -> Result<std::vector<Entry>> {
                       std::vector<Entry> out;
                       for (const FatStat& s : KV_TRY(fat_entries(v, d, parts))) out.push_back(entry_of(s));
                       return out;
                     });
}

Result<std::optional<Entry>> volume_stat(Medium& medium, VolumePlace place, std::string_view path) {
  return with_volume(medium, place, "stat", path, "a path is required",
                     [](FatVolume& v, Device& d, PathComponents parts) -> Result<std::optional<Entry>> {
                       const std::optional<FatStat> s = KV_TRY(fat_stat(v, d, parts));
                       if (!s) return std::optional<Entry>{};
                       return std::optional<Entry>(entry_of(*s));
                     });
}

Result<std::vector<std::uint8_t>> volume_read_file(Medium& medium, VolumePlace place, std::string_view path) {
  return with_volume(medium, place, "read_file", path, "a file path is required",
                     [&](FatVolume& v, Device& d, PathComponents parts) -> Result<std::vector<std::uint8_t>> {
                       KV_CHECK(check_reach(medium, place, path, v, d, parts));
                       return fat_read_file(v, d, parts);
                     });
}

Status volume_check_file_span(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                              std::uint64_t length) {
  // Checks the span against the file without reading it, and makes no reach check against the
  // narrowing.
  return with_volume(medium, place, "read_file_at", path, "a file path is required",
                     [&](FatVolume& v, Device& d, PathComponents parts) -> Status {
                       KV_CHECK(fat_check_file_span(v, d, parts, offset, length));
                       return {};
                     });
}

Status volume_read_file_at(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                           std::span<std::uint8_t> buffer) {
  return with_volume(medium, place, "read_file_at", path, "a file path is required",
                     [&](FatVolume& v, Device& d, PathComponents parts) -> Status {
                       KV_CHECK(check_reach(medium, place, path, v, d, parts));
                       return fat_read_file_at(v, d, parts, offset, buffer);
                     });
}

Status volume_write_file(Medium& medium, VolumePlace place, std::string_view path,
                         std::span<const std::uint8_t> contents) {
  // The trailing true runs the write-access check; the new contents go through the content device
  // into the medium's cache.
  return with_volume(
      medium, place, "write_file", path, "a file path is required",
      [&](FatVolume& v, Device& d, PathComponents parts) { return fat_write_file(v, d, parts, contents); }, true);
}

Status volume_resize_file(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t size) {
  return with_volume(
      medium, place, "resize_file", path, "a file path is required",
      [&](FatVolume& v, Device& d, PathComponents parts) { return fat_resize_file(v, d, parts, size); }, true);
}

Status volume_write_file_at(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                            std::span<const std::uint8_t> data) {
  return with_volume(
      medium, place, "write_file_at", path, "a file path is required",
      [&](FatVolume& v, Device& d, PathComponents parts) { return fat_write_file_at(v, d, parts, offset, data); },
      true);
}

Status volume_make_directory(Medium& medium, VolumePlace place, std::string_view path) {
  return with_volume(
      medium, place, "make_directory", path, nullptr,
      [&](FatVolume& v, Device& d, PathComponents parts) { return fat_make_directory(v, d, parts); }, true);
}

}  // namespace kolvatine
