/*
 * Turns a partition into a StorageSpace and answers every storage verb on it. A space holds an
 * optional extent, the pooled medium and a vantage. The vantage is a FatVantage read through the
 * volume_* functions at its recorded place, a CatalogVantage whose NamespaceCatalog an adapter
 * opened over the extent, or an Error kept as the refusal later verbs return. The door functions
 * choose the vantage, and a declared id takes precedence over the partition's own determination.
 * Each verb first returns a stored refusal, then branches on FAT versus catalog.
 */
#include "filesystem/space.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"
#include "filesystem/filesystem_recognition.hpp"
#include "model/content_device.hpp"
#include "model/medium_verbs.hpp"
#include "partition/partition_window.hpp"

namespace kolvatine {

namespace {

// The ids filesystem_as accepts, in the order its refusal lists them. "fat" and "cbmdos" are
// answered before the adapter registry is asked; the rest go through namespace_adapter_by_id.
constexpr const char* kFilesystemIds[] = {"fat", "hdos", "cpm", "cpm-heath-h17", "cpm-heath-soft", "cbmdos"};

Error rule_error(ErrorCategory category, std::string reason, const char* rule) {
  return Error::io(category, std::move(reason), rule);
}

// An extent exists only when the partition is addressable and both its start and its length are
// present. Any missing piece leaves the space unable to serve positional reads.
std::optional<SpaceExtent> extent_of(const Partition& p) {
  if (!p.is_addressable || !p.start_bytes || !p.length_bytes) return std::nullopt;
  return SpaceExtent{p.volume_id, *p.start_bytes, *p.length_bytes};
}

std::string fat_kind(const FatVolume& volume) { return volume.is_fat16 ? "FAT16" : "FAT12"; }

// Opens the volume once to learn its kind and label. Only the place is kept, and each later FAT
// verb is handed the medium and this place.
Result<FatVantage> fat_vantage(Medium& medium, const SpaceExtent& extent) {
  const VolumePlace place{extent.start, extent.length};
  OpenedVolume opened = KV_TRY(volume_open(medium, place));
  return FatVantage{fat_kind(opened.volume), std::move(opened.label), place};
}

// Never fails itself: a failure to open is stored as the vantage, so the space exists and every
// verb on it returns that refusal.
StorageSpace open_space(PooledMedium& pooled, const Partition& partition) {
  StorageSpace space;
  space.extent = extent_of(partition);
  space.medium = &pooled;
  switch (partition.determination) {
    case Determination::Fat: {
      // A FAT determination over a partition with no extent becomes an Unsupported refusal rather
      // than a read at no position.
      Result<FatVantage> fat = space.extent ? fat_vantage(pooled.medium, *space.extent)
                                            : Result<FatVantage>(fail_io(ErrorCategory::Unsupported,
                                                                         "a FAT volume needs an addressed extent"));
      if (fat) space.vantage = std::move(*fat);
      else space.vantage = std::move(fat).error();
      break;
    }
    case Determination::Native:
      // The archive's own namespace joins here when archives are read.
      space.vantage = rule_error(ErrorCategory::Unsupported,
                                 "this medium's content was declared a namespace and holds none",
                                 "unclaimed-namespace");
      break;
    case Determination::None:
      space.vantage = rule_error(ErrorCategory::Unsupported,
                                 "nothing declares a namespace over this partition; declare one with `filesystem_as`",
                                 "unclaimed-namespace");
      break;
  }
  return space;
}

// The refusals come in this order: an archive or flux medium, an authored medium, a disk marked
// poisoned, then whatever content_size refuses. The window makes the extent's start the adapter's
// offset zero, so the adapter needs no knowledge of where the partition lies.
Result<std::unique_ptr<NamespaceCatalog>> filesystem_as_block_medium(Medium& medium, const NamespaceAdapter& adapter,
                                                                     std::uint64_t start, std::uint64_t length) {
  if (std::holds_alternative<ArchiveMedium>(medium) || std::holds_alternative<FluxMediumRecord>(medium))
    return fail(*content_kind_refusal(medium, "filesystem_as"));
  if (std::holds_alternative<AuthoredMedium>(medium))
    return fail(authored_refusal("filesystem_as", medium_name(medium)));
  // The poison text becomes the Io error's reason as it stands.
  if (const auto* d = std::get_if<DiskMedium>(&medium); d && d->poison) return fail_io(ErrorCategory::Io, *d->poison);
  MediumContentDevice content(medium, KV_TRY(content_size(medium, "filesystem_as")));
  PartitionWindow window(content, start, length);
  return adapter.open(window);
}

// Uses the same words and rule as NamespaceCatalog::not_writable, taken from the kind the
// CatalogVantage recorded, so the catalog itself is not asked.
Error not_writable(const std::string& kind) {
  return rule_error(ErrorCategory::ReadOnly, fmt::format("this release reads the {} namespace and does not write it", kind),
                    "namespace-not-writable");
}

}  // namespace

// Answers none only when nothing determines a namespace. Any other determination gives a space,
// even when its vantage is a refusal.
std::optional<StorageSpace> filesystem_door(PooledMedium& medium, const Partition& partition) {
  if (partition.determination == Determination::None) return std::nullopt;
  return open_space(medium, partition);
}

// Chosen by addressability alone, whatever the determination says.
std::optional<StorageSpace> volume_door(PooledMedium& medium, const Partition& partition) {
  if (!partition.is_addressable) return std::nullopt;
  return open_space(medium, partition);
}

Result<StorageSpace> filesystem_as(PooledMedium& pooled, const Partition& partition, std::string_view id) {
  bool known = false;
  std::string ids;
  // The loop runs to the end even after a match, so the refusal lists every id. For example, 'zz'
  // gives "'zz' names no namespace this release reads; it reads fat, hdos, cpm, cpm-heath-h17,
  // cpm-heath-soft, cbmdos".
  for (const char* candidate : kFilesystemIds) {
    known = known || id == candidate;
    if (!ids.empty()) ids += ", ";
    ids += candidate;
  }
  if (!known)
    return fail(rule_error(ErrorCategory::Unsupported,
                           fmt::format("'{}' names no namespace this release reads; it reads {}", id, ids),
                           "unclaimed-namespace"));
  // A non-flux medium gets require_flux_medium's refusal first. A flux medium passes that check
  // and is then refused as unbuilt, so this id never yields a space.
  if (id == "cbmdos") {
    // The 1541 sector layer a CBM DOS namespace opens over belongs to a flux medium alone, and
    // the flux presentation is not part of this build.
    KV_CHECK(require_flux_medium(pooled.medium, "filesystem_as(\"cbmdos\")"));
    return fail_io(ErrorCategory::Unsupported, "the CBM DOS reader is not part of this build yet");
  }
  StorageSpace space;
  space.extent = extent_of(partition);
  space.medium = &pooled;
  // Every remaining id needs an extent to read its namespace from.
  if (!space.extent)
    return fail(rule_error(ErrorCategory::Unsupported,
                           fmt::format("this partition composes no addressed extent, so there is nothing for the '{}' "
                                       "adapter to read a namespace out of",
                                       id),
                           "partition-no-extent"));
  // FAT opens directly rather than through an adapter, and unlike open_space, an open failure is
  // returned instead of stored.
  if (id == "fat") {
    space.vantage = KV_TRY(fat_vantage(pooled.medium, *space.extent));
    return space;
  }
  const NamespaceAdapter* adapter = KV_TRY(namespace_adapter_by_id(id));
  // The vantage's kind is the adapter's id, which the later write refusals name.
  space.vantage = CatalogVantage{std::string(adapter->id()),
                                 KV_TRY(filesystem_as_block_medium(pooled.medium, *adapter, space.extent->start,
                                                                   space.extent->length))};
  return space;
}

// A declared id overrides the determination entirely. The dereferences below hold because
// volume_door answers none only for an unaddressable partition, which is checked just before.
// Likewise, filesystem_door answers none only for Determination::None, which this branch excludes.
Result<StorageSpace> resolve_door(PooledMedium& medium, const Partition& partition,
                                  const std::optional<std::string>& declared_id) {
  if (declared_id) return filesystem_as(medium, partition, *declared_id);
  if (partition.determination == Determination::None) {
    if (partition.is_addressable) return *volume_door(medium, partition);
    return fail_io(ErrorCategory::Unsupported,
                   "this partition composes no addressed extent and nothing declares a namespace over it, so there is "
                   "no vantage left to reach it by");
  }
  return *filesystem_door(medium, partition);
}

Result<std::string> storage_space_kind(const StorageSpace& space) {
  if (const auto* e = std::get_if<Error>(&space.vantage)) return fail(*e);
  if (const auto* f = std::get_if<FatVantage>(&space.vantage)) return f->kind;
  return std::get<CatalogVantage>(space.vantage).kind;
}

// Returns the stored refusal from the enclosing verb. Each verb below starts with it, so the code
// after it treats the vantage as FatVantage or CatalogVantage.
#define KV_REFUSED_VANTAGE(space)                                            \
  if (const auto* refused = std::get_if<Error>(&(space).vantage)) return fail(*refused)

Result<std::optional<VolumeLabel>> storage_space_label(StorageSpace& space) {
  KV_REFUSED_VANTAGE(space);
  // The FAT label is the one read when the space opened, not a fresh read.
  if (auto* f = std::get_if<FatVantage>(&space.vantage)) return std::optional<VolumeLabel>(f->label);
  return std::get<CatalogVantage>(space.vantage).catalog->label();
}

Result<std::vector<std::string>> storage_space_evidence(StorageSpace& space) {
  KV_REFUSED_VANTAGE(space);
  // FAT evidence is the fixed kFatEvidence text; catalogs report their own.
  if (std::holds_alternative<FatVantage>(space.vantage)) return std::vector<std::string>{kFatEvidence};
  return std::get<CatalogVantage>(space.vantage).catalog->evidence();
}

Result<std::vector<Entry>> storage_space_entries(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage)) return volume_entries(space.medium->medium, f->place, path);
  return std::get<CatalogVantage>(space.vantage).catalog->entries(path);
}

Result<std::optional<Entry>> storage_space_stat(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage)) return volume_stat(space.medium->medium, f->place, path);
  return std::get<CatalogVantage>(space.vantage).catalog->stat(path);
}

Result<std::vector<std::uint8_t>> storage_space_read_file(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage)) return volume_read_file(space.medium->medium, f->place, path);
  return std::get<CatalogVantage>(space.vantage).catalog->read_file(path);
}

// Stat answers none or a directory without failing; this turns both into refusals, so the caller
// holds a file entry.
Result<Entry> storage_space_get_file(StorageSpace& space, std::string_view path) {
  const std::optional<Entry> entry = KV_TRY(storage_space_stat(space, path));
  if (!entry) return fail_io(ErrorCategory::NotFound, fmt::format("'{}' names nothing in this filesystem", path));
  if (entry->kind == EntryKind::Directory)
    return fail_io(ErrorCategory::IsDirectory, fmt::format("'{}' names a directory, which holds no bytes", path));
  return *entry;
}

// Checks a position relative to the extent. With an extent of 1000 bytes, offset 800 with length
// 200 ends at 1000 and passes, while offset 900 with length 200 ends at 1100 and is refused. An
// offset near 2^64 overflows checked_add and is refused before the comparison.
Status check_space_span(const StorageSpace& space, std::uint64_t offset, std::uint64_t length) {
  if (!space.extent)
    return fail(rule_error(ErrorCategory::Unsupported,
                           "this space is a namespace with no addressed extent beneath it, so there is no position "
                           "to read or write by",
                           "not-addressable"));
  const auto end = checked_add(offset, length);
  if (!end)
    return fail(rule_error(ErrorCategory::Io, "the requested span overflows past the end of addressing", "outside-extent"));
  if (*end > space.extent->length)
    return fail(rule_error(ErrorCategory::Io,
                           fmt::format("this space runs {} bytes and the request reaches {}", space.extent->length, *end),
                           "outside-extent"));
  return {};
}

Status storage_space_read_at(StorageSpace& space, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_space_span(space, offset, buffer.size()));
  // The offset is relative to the extent, so the extent's start is added. check_space_span has
  // already proved that the extent is present and that the end lies within it.
  return content_read_at(space.medium->medium, space.extent->start + offset, buffer);
}

Status storage_space_write_at(StorageSpace& space, std::uint64_t offset, std::span<const std::uint8_t> data) {
  KV_CHECK(check_space_span(space, offset, data.size()));
  return content_write_at(space.medium->medium, space.extent->start + offset, data);
}

// Every branch refuses: a stored refusal, a FAT volume pointed at its filesystem verbs, and any
// catalog vantage named by its medium.
Status storage_space_files(StorageSpace& space) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return fail(rule_error(ErrorCategory::Unsupported,
                           fmt::format("this release gathers a load's collection from an archive's namespace, and this "
                                       "is a {} volume: read its files through this filesystem",
                                       f->kind),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 fmt::format("{} is no archive medium, and this release gathers a load's collection from an archive's "
                             "namespace alone",
                             medium_name(space.medium->medium)));
}

// Refuses as storage_space_files does, naming the path when it is on a FAT volume.
Status file_source(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return fail(rule_error(ErrorCategory::Unsupported,
                           fmt::format("this release takes a load's source from an archive's namespace, and '{}' is a "
                                       "file on a {} volume: read its bytes through this filesystem",
                                       path, f->kind),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 fmt::format("{} is no archive medium, and this release takes a load's source from an archive's "
                             "namespace alone",
                             medium_name(space.medium->medium)));
}

// Likewise refuses on every branch.
Status file_discover(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return fail(rule_error(ErrorCategory::Unsupported,
                           fmt::format("this release opens an archive entry as an artifact of its own, and '{}' is a "
                                       "file on a {} volume: read its bytes through this filesystem",
                                       path, f->kind),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 fmt::format("{} is no archive medium, and this release mints a discovery from an archive entry alone",
                             medium_name(space.medium->medium)));
}

Result<std::vector<std::uint8_t>> file_bytes(StorageSpace& space, std::string_view path) {
  return storage_space_read_file(space, path);
}

// An absent path passes, as the catalog default does, leaving not-found to the read.
Status check_file_span(StorageSpace& space, std::string_view path, std::uint64_t offset, std::uint64_t length) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_check_file_span(space.medium->medium, f->place, path, offset, length);
  // Every catalog refuses a span past a file with the same words; saying them here spares the
  // caller a buffer for a span no read would serve.
  const std::optional<Entry> entry = KV_TRY(std::get<CatalogVantage>(space.vantage).catalog->stat(path));
  if (entry && !span_within(offset, length, entry->size_bytes))
    return fail(span_past_file(path, entry->size_bytes, offset));
  return {};
}

Status file_read_at(StorageSpace& space, std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_read_file_at(space.medium->medium, f->place, path, offset, buffer);
  // A catalog that does not override read_file_at reads the whole file to serve the span.
  return std::get<CatalogVantage>(space.vantage).catalog->read_file_at(path, offset, buffer);
}

Status storage_space_write_file(StorageSpace& space, std::string_view path, std::span<const std::uint8_t> contents) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_write_file(space.medium->medium, f->place, path, contents);
  // Catalog vantages are refused here directly by their recorded kind; the catalog's write_file is
  // not called.
  return fail(not_writable(std::get<CatalogVantage>(space.vantage).kind));
}

Status storage_space_resize_file(StorageSpace& space, std::string_view path, std::uint64_t size) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_resize_file(space.medium->medium, f->place, path, size);
  return fail(not_writable(std::get<CatalogVantage>(space.vantage).kind));
}

Status storage_space_make_directory(StorageSpace& space, std::string_view path) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_make_directory(space.medium->medium, f->place, path);
  return fail(not_writable(std::get<CatalogVantage>(space.vantage).kind));
}

Status file_write_at(StorageSpace& space, std::string_view path, std::uint64_t offset,
                     std::span<const std::uint8_t> data) {
  KV_REFUSED_VANTAGE(space);
  if (auto* f = std::get_if<FatVantage>(&space.vantage))
    return volume_write_file_at(space.medium->medium, f->place, path, offset, data);
  // Refused by the recorded kind, as in storage_space_write_file.
  return fail(not_writable(std::get<CatalogVantage>(space.vantage).kind));
}

#undef KV_REFUSED_VANTAGE

}  // namespace kolvatine
