/*
 * Composes the storage space a partition offers over a pooled medium, and routes each space verb
 * either to that space's catalog or to the medium's content. resolve_door picks the route: a
 * declared namespace goes through filesystem_as, a determined namespace goes through
 * filesystem_door, and an addressable partition goes through volume_door. Except for the cbmdos
 * declaration, each space records the partition's extent and the pooled medium beside its catalog
 * or the refusal met when composing it. The FAT path keeps the parsed boot record and label per
 * extent start in the pool's fat_memos, tied to the content generation, and its volume device
 * keeps that memo current through its own writes. Byte reads and writes are checked against the
 * extent before its start is added, and the file-source and discovery verbs answer only over an
 * archive medium.
 */
#include "session/space.hpp"

#include "archive/archive_namespace.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/cbmdos.hpp"
#include "filesystem/fat_catalog.hpp"
#include "filesystem/filesystem_recognition.hpp"
#include "partition/partition_window.hpp"
#include "session/medium_content_device.hpp"
#include "session/medium_verbs.hpp"

namespace kolvatine {

namespace {

// The ids check_namespace_id accepts, named in this order in its refusal; filesystem_as handles
// "fat" and "cbmdos" itself and hands the rest to namespace_adapter_by_id.
constexpr const char* kFilesystemIds[] = {"fat", "hdos", "cpm", "cpm-heath-h17", "cpm-heath-soft", "cbmdos"};

// Every refusal here carries a rule name such as "unclaimed-namespace" beside its category and
// reason.
Error rule_error(ErrorCategory category, std::string reason, const char* rule) {
  return Error::io(category, std::move(reason), rule);
}

// How a refusal names what the space lies on.
std::string space_owner_name(const StorageSpace& space) {
  // filesystem_as leaves the medium null for the cbmdos namespace, which reads the recording's
  // sector layer rather than the medium's content.
  if (!space.medium) return "this recording's sector layer";
  return medium_name(space.medium->medium);
}

// A volume's window of the medium's content, owning the content device it reads through. It
// shows each of its writes to the volume's memo, and stamps the memo with the generation the
// write left, so that the memo goes on answering only while no other vantage has written.
class MediumVolumeDevice final : public Device {
 public:
  // content_ spans the medium's whole content of `content` bytes, and window_ narrows it to the
  // extent, so offsets here count from extent.start. content_ is declared before window_, so it is
  // built first and the window can refer to it.
  MediumVolumeDevice(Medium& medium, std::uint64_t content, const SpaceExtent& extent)
      : medium_(medium), content_(medium, content), window_(content_, extent.start, extent.length) {}
  void watch(std::shared_ptr<FatMemo> memo) { memo_ = std::move(memo); }
  std::uint64_t len() const override { return window_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return window_.read_at(offset, buffer);
  }
  // A successful write is shown to the memo, which is then stamped with the generation the write
  // left, so fat_door's answers_for check still passes. A failed write invalidates the memo, so
  // the next fat_door parses again.
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    Status written = window_.write_at(offset, data);
    if (memo_) {
      if (written) {
        memo_->observe_write(offset, data);
        memo_->stamp(content_generation(medium_));
      } else {
        memo_->invalidate();
      }
    }
    return written;
  }
  Status flush() override { return window_.flush(); }

 private:
  Medium& medium_;
  MediumContentDevice content_;
  PartitionWindow window_;
  std::shared_ptr<FatMemo> memo_;
};

// The medium's word to a namespace standing at `start` of its content.
class MediumNamespaceHost final : public NamespaceHost {
 public:
  MediumNamespaceHost(Medium& medium, std::uint64_t start) : medium_(medium), start_(start) {}

  // Only a disk medium carries write access to check; every other medium kind passes here.
  Status check_writable() const override {
    if (const auto* disk = std::get_if<DiskMedium>(&medium_)) return check_write_access(*disk);
    return {};
  }

  // A read of a file on a narrowed medium must not reach past what the source holds.
  bool bounds_reads() const override {
    const auto* disk = std::get_if<DiskMedium>(&medium_);
    return disk && disk->narrowing.condition;
  }

  // `end` counts from the namespace's start, so reach is an absolute content offset: with start
  // 512 and end 1000, reach is 1512, refused if the source holds 1500. std::get expects a disk
  // medium, the only kind for which bounds_reads answers true.
  Status check_reach(std::string_view what, std::uint64_t end) const override {
    const ReadableNarrowing& narrowing = std::get<DiskMedium>(medium_).narrowing;
    const std::uint64_t reach = start_ + end;
    if (reach > narrowing.held) return fail(reach_refusal(narrowing, what, reach));
    return {};
  }

 private:
  Medium& medium_;
  std::uint64_t start_;
};

// The FAT door: the boot record parsed and the label read through the medium's cache, or, while
// nothing has written the content since, what they were last read to be.
Result<std::unique_ptr<NamespaceCatalog>> fat_door(PooledMedium& pooled, const SpaceExtent& extent) {
  Medium& medium = pooled.medium;
  // Refusals come before anything is read: first the content kind, then a poisoned disk, then the
  // content size.
  if (auto refusal = content_kind_refusal(medium, "filesystem")) return fail(std::move(*refusal));
  if (const auto* disk = std::get_if<DiskMedium>(&medium)) KV_CHECK(check_poison(*disk));
  const std::uint64_t content = KV_TRY(content_size(medium, "filesystem"));
  auto device = std::make_shared<MediumVolumeDevice>(medium, content, extent);
  // A memo answers only for the same window length and content size, so a memo built for a
  // differently sized window or content is never reused.
  const std::pair bounds{extent.length, content};
  const std::uint64_t generation = content_generation(medium);
  // operator[] creates an empty slot on the first visit to this extent start, and the reference
  // lets the reset and assignment below replace the pool's memo in place.
  std::shared_ptr<FatMemo>& memo = pooled.fat_memos[extent.start];
  if (!memo || !memo->answers_for(bounds, generation)) {
    // The stale memo is dropped before reparsing, so a parse or label failure returning early
    // through KV_TRY leaves the slot empty rather than stale.
    memo.reset();
    FatVolume volume = KV_TRY(parse_fat_boot_record(*device, 0));
    FatFacts facts = KV_TRY(read_fat_label(volume, *device));
    memo = std::make_shared<FatMemo>(std::move(volume), std::move(facts.label), bounds, generation);
  } else if (!memo->label()) {
    FatFacts facts = KV_TRY(read_fat_label(memo->volume(), *device));
    memo->set_label(std::move(facts.label));
  }
  // The catalog gets its own copy of the volume, pointing back at the shared memo. The device
  // holds the memo shared, so the memo lives as long as the catalog keeps the device, even if the
  // pool's slot is replaced.
  FatVolume volume = memo->volume();
  volume.memo = memo.get();
  device->watch(memo);
  return std::unique_ptr<NamespaceCatalog>(std::make_unique<FatCatalog>(
      *memo->label(), std::move(volume), std::move(device), 0, std::make_unique<MediumNamespaceHost>(medium, extent.start)));
}

StorageSpace open_space(PooledMedium& pooled, const Partition& partition) {
  StorageSpace space;
  space.extent = partition_extent(partition);
  space.medium = &pooled;
  // FAT needs an addressed extent. Native answers only over an archive medium, whose archive is
  // the namespace. None stores the undeclared-namespace refusal for later verbs to meet.
  switch (partition.determination) {
    case Determination::Fat:
      space.catalog = space.extent ? fat_door(pooled, *space.extent)
                                   : fail_io(ErrorCategory::Unsupported, "a FAT volume needs an addressed extent");
      break;
    case Determination::Native:
      if (const auto* archive = std::get_if<ArchiveMedium>(&pooled.medium)) {
        space.catalog = archive_namespace(*archive);
        break;
      }
      space.catalog = fail(rule_error(ErrorCategory::Unsupported,
                                      "this medium's content was declared a namespace and holds none",
                                      "unclaimed-namespace"));
      break;
    case Determination::None:
      space.catalog = fail(undeclared_namespace_refusal());
      break;
  }
  return space;
}

Result<std::unique_ptr<NamespaceCatalog>> filesystem_as_block_medium(Medium& medium, const NamespaceAdapter& adapter,
                                                                     std::uint64_t start, std::uint64_t length) {
  // Refusals in order: archive and flux media by content kind, then authored media, then a
  // poisoned disk's stored reason, then a failure to size the content.
  if (std::holds_alternative<ArchiveMedium>(medium) || std::holds_alternative<FluxMediumRecord>(medium))
    return fail(*content_kind_refusal(medium, "filesystem_as"));
  if (std::holds_alternative<AuthoredMedium>(medium))
    return fail(authored_refusal("filesystem_as", medium_name(medium)));
  if (const auto* d = std::get_if<DiskMedium>(&medium); d && d->poison) return fail_io(ErrorCategory::Io, *d->poison);
  MediumContentDevice content(medium, KV_TRY(content_size(medium, "filesystem_as")));
  PartitionWindow window(content, start, length);
  return adapter.open(window);
}

}  // namespace

std::optional<SpaceExtent> partition_extent(const Partition& p) {
  // All three are required: an addressable partition with a start but no length yields no extent.
  if (!p.is_addressable || !p.start_bytes || !p.length_bytes) return std::nullopt;
  return SpaceExtent{p.volume_id, *p.start_bytes, *p.length_bytes};
}

Error undeclared_namespace_refusal() {
  return rule_error(ErrorCategory::Unsupported,
                    "nothing declares a namespace over this partition; declare one with `filesystem_as`",
                    "unclaimed-namespace");
}

Status check_namespace_id(std::string_view id) {
  bool known = false;
  std::string ids;
  // The loop runs through every id even after a match, so a refusal can name them all: "ntfs" is
  // refused with "... it reads fat, hdos, cpm, cpm-heath-h17, cpm-heath-soft, cbmdos".
  for (const char* candidate : kFilesystemIds) {
    known = known || id == candidate;
    if (!ids.empty()) ids += ", ";
    ids += candidate;
  }
  if (!known)
    return fail(rule_error(ErrorCategory::Unsupported,
                           format_text("'{}' names no namespace this release reads; it reads {}", id, ids),
                           "unclaimed-namespace"));
  return {};
}

Error no_extent_refusal(std::string_view id) {
  return rule_error(ErrorCategory::Unsupported,
                    format_text("this partition composes no addressed extent, so there is nothing for the '{}' adapter "
                                "to read a namespace out of",
                                id),
                    "partition-no-extent");
}

Result<std::unique_ptr<NamespaceCatalog>> open_declared_namespace(std::shared_ptr<Device> volume, std::string_view id) {
  // "fat" is recognized over the given device from offset 0; any other id goes to its adapter, and
  // namespace_adapter_by_id may refuse it.
  if (id == "fat") {
    std::unique_ptr<FatCatalog> catalog = KV_TRY(fat_recognize_volume(std::move(volume), 0));
    return std::unique_ptr<NamespaceCatalog>(std::move(catalog));
  }
  const NamespaceAdapter* adapter = KV_TRY(namespace_adapter_by_id(id));
  return adapter->open(*volume);
}

Result<std::shared_ptr<const C1541Sectors>> filesystem_as_record_layer(Medium& medium) {
  // Only a flux medium's recognized sector layer qualifies, and only when expect_c1541_sectors
  // finds 1541 sectors in it; a null answer means another record family claimed the records.
  FluxMediumRecord& flux = *KV_TRY(require_flux_medium(medium, "filesystem_as(\"cbmdos\")"));
  SectorRecognition layer = KV_TRY(flux_sector_layer(flux));
  if (std::shared_ptr<const C1541Sectors> sectors = expect_c1541_sectors(std::move(layer))) return sectors;
  return fail_io(ErrorCategory::Unsupported,
                 "this medium's records were recognized by the 'ibm-id-data-record' family, whose claims                  "
                 "are not CBM DOS sectors; the CBM DOS namespace opens over a 1541                  recording and "
                 "nothing else");
}

std::optional<StorageSpace> filesystem_door(PooledMedium& medium, const Partition& partition) {
  if (partition.determination == Determination::None) return std::nullopt;
  return open_space(medium, partition);
}

std::optional<StorageSpace> volume_door(PooledMedium& medium, const Partition& partition) {
  if (!partition.is_addressable) return std::nullopt;
  return open_space(medium, partition);
}

Result<StorageSpace> filesystem_as(PooledMedium& pooled, const Partition& partition, std::string_view id) {
  // The id is checked first, so an unknown id is refused with the full list before any extent or
  // medium is examined.
  KV_CHECK(check_namespace_id(id));
  if (id == "cbmdos") {
    // The namespace reads the recording's own sector layer; the partition's extent plays no
    // part, and no medium lies beneath the catalog.
    std::shared_ptr<const C1541Sectors> sectors = KV_TRY(filesystem_as_record_layer(pooled.medium));
    StorageSpace space;
    std::unique_ptr<CbmDosCatalog> catalog = KV_TRY(cbmdos_open(std::move(sectors)));
    space.catalog = std::unique_ptr<NamespaceCatalog>(std::move(catalog));
    return space;
  }
  StorageSpace space;
  space.extent = partition_extent(partition);
  space.medium = &pooled;
  // Every id except cbmdos needs the partition's extent; a non-addressable partition is refused
  // here with the id named.
  if (!space.extent) return fail(no_extent_refusal(id));
  if (id == "fat") {
    space.catalog = KV_TRY(fat_door(pooled, *space.extent));
    return space;
  }
  const NamespaceAdapter* adapter = KV_TRY(namespace_adapter_by_id(id));
  space.catalog = KV_TRY(filesystem_as_block_medium(pooled.medium, *adapter, space.extent->start, space.extent->length));
  return space;
}

Result<StorageSpace> resolve_door(PooledMedium& medium, const Partition& partition,
                                  const std::optional<std::string>& declared_id) {
  // A declaration wins over whatever the partition record determines.
  if (declared_id) return filesystem_as(medium, partition, *declared_id);
  if (partition.determination == Determination::None) {
    // volume_door yields a space whenever the partition is addressable, as checked here, so the
    // dereference has a value.
    if (partition.is_addressable) return *volume_door(medium, partition);
    return fail_io(ErrorCategory::Unsupported,
                   "this partition composes no addressed extent and nothing declares a namespace over it, so there is "
                   "no vantage left to reach it by");
  }
  // The determination is not None here, so filesystem_door always yields a space.
  return *filesystem_door(medium, partition);
}

Result<NamespaceCatalog*> namespace_of(StorageSpace& space) {
  // The stored refusal is copied into a fresh failure; the space keeps its own copy for the next
  // verb.
  if (!space.catalog) return fail(space.catalog.error());
  return space.catalog->get();
}

Result<std::string> storage_space_kind(const StorageSpace& space) {
  if (!space.catalog) return fail(space.catalog.error());
  return (*space.catalog)->kind();
}

Result<Entry> storage_space_get_file(StorageSpace& space, std::string_view path) {
  // The outer KV_TRY passes on the stored namespace refusal and the inner one a failed stat; a
  // stat finding nothing becomes NotFound.
  const std::optional<Entry> entry = KV_TRY(KV_TRY(namespace_of(space))->stat(path));
  if (!entry) return fail_io(ErrorCategory::NotFound, format_text("'{}' names nothing in this filesystem", path));
  if (entry->kind == EntryKind::Directory)
    return fail_io(ErrorCategory::IsDirectory, format_text("'{}' names a directory, which holds no bytes", path));
  return *entry;
}

Status check_space_span(const StorageSpace& space, std::uint64_t offset, std::uint64_t length) {
  if (!space.extent)
    return fail(rule_error(ErrorCategory::Unsupported,
                           "this space is a namespace with no addressed extent beneath it, so there is no position "
                           "to read or write by",
                           "not-addressable"));
  // checked_add keeps a wrapping sum from passing: offset UINT64_MAX with length 1 is refused
  // here. With an extent of 4096, offset 4000 and length 100 reach 4100 and are refused, while
  // length 96 reaches exactly 4096 and passes.
  const auto end = checked_add(offset, length);
  if (!end)
    return fail(rule_error(ErrorCategory::Io, "the requested span overflows past the end of addressing", "outside-extent"));
  if (*end > space.extent->length)
    return fail(rule_error(ErrorCategory::Io,
                           format_text("this space runs {} bytes and the request reaches {}", space.extent->length, *end),
                           "outside-extent"));
  return {};
}

Status storage_space_read_at(StorageSpace& space, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_space_span(space, offset, buffer.size()));
  // The offset is relative to the extent and becomes absolute only after the span check; the layer
  // extent, where present, is read instead of the medium's content.
  if (space.layer_extent) return space.layer_extent->read_at(space.extent->start + offset, buffer);
  return content_read_at(space.medium->medium, space.extent->start + offset, buffer);
}

Status storage_space_write_at(StorageSpace& space, std::uint64_t offset, std::span<const std::uint8_t> data) {
  KV_CHECK(check_space_span(space, offset, data.size()));
  if (space.layer_extent) return space.layer_extent->write_at(space.extent->start + offset, data);
  return content_write_at(space.medium->medium, space.extent->start + offset, data);
}

Result<std::vector<FileSource>> storage_space_files(StorageSpace& space, std::string_view path) {
  const NamespaceCatalog& catalog = *KV_TRY(namespace_of(space));
  // An archive medium answers whatever its catalog. A volume catalog is refused under the rule
  // "not-addressable", and any other space gets a plain refusal naming its owner.
  if (const auto* archive = std::get_if<ArchiveMedium>(&space.medium->medium))
    return gather_file_sources(archive->archive(), path);
  if (catalog.is_volume())
    return fail(rule_error(ErrorCategory::Unsupported,
                           format_text("this release gathers a load's collection from an archive's namespace, and this "
                                       "is a {} volume: read its files through this filesystem",
                                       catalog.kind()),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 format_text("{} is no archive medium, and this release gathers a load's collection from an archive's "
                             "namespace alone",
                             space_owner_name(space)));
}

Result<FileSource> file_source(StorageSpace& space, std::string_view path) {
  const NamespaceCatalog& catalog = *KV_TRY(namespace_of(space));
  if (const auto* archive = std::get_if<ArchiveMedium>(&space.medium->medium))
    return entry_file_source(archive->archive(), KV_TRY(normalize_entry_path(path)));
  if (catalog.is_volume())
    return fail(rule_error(ErrorCategory::Unsupported,
                           format_text("this release takes a load's source from an archive's namespace, and '{}' is a "
                                       "file on a {} volume: read its bytes through this filesystem",
                                       path, catalog.kind()),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 format_text("{} is no archive medium, and this release takes a load's source from an archive's "
                             "namespace alone",
                             space_owner_name(space)));
}

Result<Discovery> file_discover(StorageSpace& space, std::string_view path) {
  const NamespaceCatalog& catalog = *KV_TRY(namespace_of(space));
  if (const auto* archive = std::get_if<ArchiveMedium>(&space.medium->medium))
    return Result<Discovery>(std::in_place, std::in_place_type<DiskDiscovery>,
                             KV_TRY(discover_archive_entry(archive->archive(), KV_TRY(normalize_entry_path(path)))));
  if (catalog.is_volume())
    return fail(rule_error(ErrorCategory::Unsupported,
                           format_text("this release opens an archive entry as an artifact of its own, and '{}' is a "
                                       "file on a {} volume: read its bytes through this filesystem",
                                       path, catalog.kind()),
                           "not-addressable"));
  return fail_io(ErrorCategory::Unsupported,
                 format_text("{} is no archive medium, and this release mints a discovery from an archive entry alone",
                             space_owner_name(space)));
}

}  // namespace kolvatine
