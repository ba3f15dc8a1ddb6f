/*
 * Keeps a session's two pools, devices and media, and the links between them. A discovery or an
 * authored medium is admitted only once it passes its checks and its partition pool and geometry
 * are built, so a refusal leaves the pools as they were. Devices take a bay by prefix, at a given
 * index or the lowest free one. insert_medium and eject_medium keep the two-way link consistent:
 * the device's held id and the medium's holder attachment. The release functions clear the other
 * side of that link before they drop an entry. add_device_for chains discovery, bay taking,
 * admission and insertion, and removes the bay again if a later step fails.
 */
#include "session/pools.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "authored/author.hpp"
#include "common/format_text.hpp"
#include "partition/partition_pool.hpp"

namespace kolvatine {

namespace {

// An empty span answers a phrase of its own so the refusal text still reads as a sentence;
// load_discovery_as passes an empty span for an archive.
std::string recorded_types_text(std::span<const DeviceType> types) {
  if (types.empty()) return "no device at all";
  return join_device_type_spellings(types, " and ");
}

// Used whenever a disk discovery carries no settled device type; the text lists every type the
// format records and names the two loaders that let the caller declare one.
Error several_devices_refusal(std::string_view name, const FormatDescriptor& format) {
  const std::vector<DeviceType> recorded = format_device_types(format);
  return unsupported_error(format_text(
      "{} is a {} and that format records {} — nothing in the artifact says which wrote it. Declare one at the "
      "load: `load_discovery_as` over this discovery, or `load_media` where the artifact is a file you hold.",
      name, format.name, recorded_types_text(recorded)));
}

// The first 8 bytes of a disk medium's artifact, read through its read-ahead source.
bool flux_family_tag(DiskMedium& medium) {
  // The narrowing check and the length check come before the read, so an artifact shorter than 8
  // bytes, or one whose readable extent excludes them, answers false instead of a failed read. Any
  // failure counts as no tag, and admission then goes on to treat the artifact as a block medium.
  if (!check_readable_extent(medium.narrowing, 0, 8)) return false;
  if (medium.source->len() < 8) return false;
  std::array<std::uint8_t, 8> head{};
  if (!medium.source->read_at(0, head)) return false;
  return std::memcmp(head.data(), "P64-1541", 8) == 0;
}

// Walks the sorted indices already used under the prefix and stops at the first gap. For example,
// used {0,1,3} moves the candidate 0→1→2, then 3 > 2 breaks and 2 is answered. A duplicate such as
// {0,0,2} is passed over because it is below the candidate.
std::uint32_t next_free_index(const SessionPools& pools, std::string_view prefix) {
  std::vector<std::uint32_t> used;
  for (const AttachedDevice& d : pools.devices)
    if (d.attachment.prefix == prefix) used.push_back(d.attachment.index);
  std::sort(used.begin(), used.end());
  std::uint32_t candidate = 0;
  for (std::uint32_t index : used) {
    if (index == candidate) ++candidate;
    else if (index > candidate) break;
  }
  return candidate;
}

// An explicit slot is taken as given, and an occupied one is refused. The new device holds
// nothing. The returned pointer points into pools.devices, so a later push_back there can move it;
// callers that keep a device across such changes keep its attachment instead.
Result<AttachedDevice*> take_slot(SessionPools& pools, AttachableDevice device, std::optional<std::uint32_t> slot) {
  const std::string_view prefix = device_bay_prefix(device);
  const Attachment attachment{prefix, slot ? *slot : next_free_index(pools, prefix)};
  if (find_device(pools, attachment))
    return fail(unsupported_error(format_text("{} is already taken; release that device before adding another there",
                                        display_attachment(attachment))));
  pools.devices.push_back(AttachedDevice{std::nullopt, attachment, device});
  return &pools.devices.back();
}

// The id is the counter's value before the increment, so the first medium is 0 and the next is 1.
// The counter never goes down, so ids are not reused. Each entry lives behind a unique_ptr, so the
// returned pointer survives other entries being added or erased.
PooledMedium* push_medium(SessionPools& pools, Medium medium, PartitionPool pool, Geometry geometry) {
  auto pooled = std::make_unique<PooledMedium>();
  pooled->geometry = std::move(geometry);
  pooled->medium = std::move(medium);
  pooled->partitions = std::move(pool);
  pooled->id = pools.next_media_id++;
  pools.media.push_back(std::move(pooled));
  return pools.media.back().get();
}

// The several-devices check of admission and of add_device_for.
Status check_settled(const DiskMedium& disk) {
  // The type is present when the discovery already records one, or when load_discovery_as has set
  // it from the caller's declaration.
  if (disk.device_type) return {};
  return fail(several_devices_refusal(quoted_name(disk.path_text), *disk.format));
}

}  // namespace

// An archive becomes an archive medium; every other discovery is taken as a disk discovery.
Medium medium_from_discovery(Discovery discovery, std::uint64_t cache_bytes) {
  if (auto* archive = std::get_if<OpenedArchive>(&discovery))
    return Medium(finish_archive_medium(std::move(*archive), cache_bytes));
  return Medium(disk_medium(std::move(std::get<DiskDiscovery>(discovery)), cache_bytes));
}

Result<PartitionPool> build_partition_pool(Medium& medium) {
  struct Builder {
    Result<PartitionPool> operator()(DiskMedium& m) const { return disk_partition_pool(m); }
    Result<PartitionPool> operator()(ArchiveMedium&) const { return direct_partition_namespace(); }
    Result<PartitionPool> operator()(FluxMediumRecord&) const { return direct_partition_flux(); }
    Result<PartitionPool> operator()(AuthoredMedium& m) const { return authored_partition_pool(m); }
  };
  // One builder per medium kind: a disk image and an authored medium derive their pool from their
  // own content, while an archive and a flux medium each take a fixed direct partition.
  return std::visit(Builder{}, medium);
}

Geometry admission_geometry(Medium& medium, const PartitionPool& pool) {
  // A disk image's geometry is derived from the pool just built, which is why the pool has to come
  // first.
  if (DiskMedium* disk = std::get_if<DiskMedium>(&medium)) return disk_geometry(*disk, pool);
  // The author's own geometry: their coordinates, a recorded layout's, or none stated at all.
  if (const AuthoredMedium* authored = std::get_if<AuthoredMedium>(&medium)) return authored->geometry;
  // An archive or a flux medium gets a geometry established from nothing.
  return establish_geometry({}, 0);
}

// The order matters: the flux tag check, then the settled-type check, then the pool and the
// geometry, and only then push_medium. Any refusal on the way returns before the pools change.
Result<PooledMedium*> admit_medium(SessionPools& pools, Medium medium) {
  if (DiskMedium* disk = std::get_if<DiskMedium>(&medium)) {
    if (flux_family_tag(*disk))
      return fail(unsupported_error(format_text("{} is a {}-family artifact, and a {} artifact is loaded by its own "
                                          "declaration rather than as a block medium: declare the format it is at "
                                          "`load_media`",
                                          medium_name(medium), "flux", "flux")));
    KV_CHECK(check_settled(*disk));
  }
  PartitionPool pool = KV_TRY(build_partition_pool(medium));
  Geometry geometry = admission_geometry(medium, pool);
  return push_medium(pools, std::move(medium), std::move(pool), std::move(geometry));
}

Result<PooledMedium*> new_media(SessionPools& pools, const AuthoredKindChoice& kind, std::uint64_t cache_bytes) {
  AuthoredMedium authored = KV_TRY(author_medium(kind, cache_bytes));
  return admit_medium(pools, Medium(std::move(authored)));
}

Result<PooledMedium*> load_discovery(SessionPools& pools, Discovery discovery, std::uint64_t cache_bytes) {
  return admit_medium(pools, medium_from_discovery(std::move(discovery), cache_bytes));
}

Result<PooledMedium*> load_discovery_as(SessionPools& pools, Discovery discovery, DeviceType device,
                                        std::uint64_t cache_bytes) {
  // An archive records no device, so any declaration is refused; the text is built from an empty
  // type list.
  if (const auto* archive = std::get_if<OpenedArchive>(&discovery))
    return fail(unsupported_error(format_text(
        "{} is a {} and that format records {}, so a declaration naming '{}' names a recording it never made",
        discovery_name(discovery), archive->archive.reader->info().title, recorded_types_text({}),
        device_type_spelling(device))));
  DiskDiscovery& disk = std::get<DiskDiscovery>(discovery);
  const std::vector<DeviceType> recorded = format_device_types(*disk.format);
  // An optical declaration matches the first optical type the format records, whichever it is. Any
  // other declaration must equal a recorded type exactly. The recorded match, not the declared
  // type, is then stored on the discovery.
  const bool optical = device.klass() == DeviceClass::Optical;
  const auto match = std::find_if(recorded.begin(), recorded.end(), [&](const DeviceType& t) {
    return optical ? t.klass() == DeviceClass::Optical : t == device;
  });
  if (match == recorded.end())
    return fail(unsupported_error(format_text(
        "{} is a {} and that format records {}, so a declaration naming '{}' names a recording it never made",
        discovery_name(discovery), disk.format->name, recorded_types_text(recorded), device_type_spelling(device))));
  disk.device_type = *match;
  // Admission now passes check_settled, because the device type has just been set.
  return load_discovery(pools, std::move(discovery), cache_bytes);
}

Status release_media(SessionPools& pools, std::uint64_t media_id) {
  auto it = std::find_if(pools.media.begin(), pools.media.end(),
                         [&](const auto& m) { return m->id == media_id; });
  if (it == pools.media.end())
    return fail_io(ErrorCategory::NotFound, format_text("this session holds no {}", display_media_id(media_id)));
  // Every device holding this id is emptied first, so no device keeps an id that no longer names a
  // medium.
  for (AttachedDevice& d : pools.devices)
    if (d.held == media_id) d.held.reset();
  // Dropping the entry discards what it buffered, joins its threads and ends its claim.
  std::unique_ptr<PooledMedium> dropped = std::move(*it);
  pools.media.erase(it);
  dropped.reset();
  return {};
}

Status release_device(SessionPools& pools, const Attachment& attachment) {
  AttachedDevice* device = find_device(pools, attachment);
  if (!device)
    return fail_io(ErrorCategory::NotFound,
                   format_text("no device is attached at {}", display_attachment(attachment)));
  // The medium stays in the pool and is only freed for another device; releasing a device never
  // releases its medium.
  if (device->held)
    if (PooledMedium* held = find_medium(pools, *device->held)) held->holder.reset();
  std::erase_if(pools.devices, [&](const AttachedDevice& d) { return d.attachment == attachment; });
  return {};
}

Result<AttachedDevice*> add_device(SessionPools& pools, AttachableDevice device) {
  return take_slot(pools, device, std::nullopt);
}

Result<AttachedDevice*> add_device_at(SessionPools& pools, AttachableDevice device, std::uint32_t slot) {
  return take_slot(pools, device, slot);
}

Result<AttachedDevice*> add_device_for(SessionPools& pools, const std::string& path, bool writable,
                                       std::uint64_t cache_bytes) {
  Discovery discovery = KV_TRY(discover_media(path, writable));
  // An archive is taken by the archive receiver; a disk image by a device of the type it records.
  AttachableDevice type;
  // An archive leaves the type empty, so take_slot places it in the archive receiver's bay. A disk
  // image without a settled type is refused before any bay is taken.
  if (const auto* disk = std::get_if<DiskDiscovery>(&discovery)) {
    if (!disk->device_type) return fail(several_devices_refusal(discovery_name(discovery), *disk->format));
    type = disk->device_type;
  }
  // Only the attachment is kept, and the device is looked up again before linking. undo removes
  // just this bay.
  const Attachment attachment = KV_TRY(take_slot(pools, type, std::nullopt))->attachment;
  auto undo = [&] {
    std::erase_if(pools.devices, [&](const AttachedDevice& d) { return d.attachment == attachment; });
  };
  Medium medium = medium_from_discovery(std::move(discovery), cache_bytes);
  // From here on every failure must undo the bay taken above, because admission now runs inline
  // instead of through admit_medium.
  Result<PartitionPool> pool = build_partition_pool(medium);
  if (!pool) {
    undo();
    return fail(std::move(pool).error());
  }
  Geometry geometry = admission_geometry(medium, *pool);
  PooledMedium* pooled = push_medium(pools, std::move(medium), std::move(*pool), std::move(geometry));
  AttachedDevice* device = find_device(pools, attachment);
  // insert_medium checks the same type compatibility that chose the bay, and links both sides only
  // on success.
  if (Status linked = insert_medium(*device, pools, pooled->id); !linked) {
    // Cannot happen (the device was made for this medium's type); never leave half a link.
    release_media(pools, pooled->id);
    undo();
    return fail(std::move(linked).error());
  }
  return device;
}

PooledMedium* find_medium(SessionPools& pools, std::uint64_t media_id) {
  for (auto& m : pools.media)
    if (m->id == media_id) return m.get();
  return nullptr;
}

AttachedDevice* find_device(SessionPools& pools, const Attachment& attachment) {
  for (AttachedDevice& d : pools.devices)
    if (d.attachment == attachment) return &d;
  return nullptr;
}

std::vector<Attachment> list_devices(const SessionPools& pools) {
  std::vector<Attachment> out;
  for (const AttachedDevice& d : pools.devices) out.push_back(d.attachment);
  return out;
}

std::vector<std::uint64_t> list_media(const SessionPools& pools) {
  std::vector<std::uint64_t> out;
  for (const auto& m : pools.media) out.push_back(m->id);
  return out;
}

// The checks run in order: the device is empty, the medium exists, and the medium is not held
// elsewhere. An authored medium with no recorded type is refused outright.
Status insert_medium(AttachedDevice& device, SessionPools& pools, std::uint64_t media_id) {
  const std::string slot = display_attachment(device.attachment);
  if (device.held)
    return fail(unsupported_error(format_text("{} already holds {}; eject it before inserting another medium", slot,
                                        display_media_id(*device.held))));
  PooledMedium* pooled = find_medium(pools, media_id);
  if (!pooled)
    return fail_io(ErrorCategory::NotFound, format_text("this session holds no {}", display_media_id(media_id)));
  const std::string medium = display_media_id(media_id);
  if (pooled->holder)
    return fail(unsupported_error(format_text("{} is already in {}; eject it there before inserting it here", medium,
                                        display_device_at(*pooled->holder))));
  const std::optional<DeviceType> recorded = medium_device_type(pooled->medium);
  const bool archive = std::holds_alternative<ArchiveMedium>(pooled->medium);
  if (std::holds_alternative<AuthoredMedium>(pooled->medium) && !recorded)
    return fail(unsupported_error(format_text(
        "{} was created whole by its author and assumes no device — authorship is its own fact class, and "
        "device_type() answers none — so no drive takes it; {} takes {}",
        medium, slot, describe_device_type(device.device))));
  bool accepted = false;
  // An archive fits only a device with no type, which is the archive receiver. Otherwise both
  // types must be present and either equal, or both optical, whatever their exact types.
  if (archive) {
    accepted = !device.device.has_value();
  } else if (recorded && device.device) {
    accepted = recorded->klass() == DeviceClass::Optical ? device.device->klass() == DeviceClass::Optical
                                                         : *recorded == *device.device;
  }
  if (!accepted) {
    std::string holds = "a recording of no device — an archive's, or an authored medium's";
    if (recorded)
      holds = format_text("a {} ({}) recording", device_type_name(recorded), device_type_spelling(recorded));
    return fail(unsupported_error(
        format_text("{} holds {}, and {} takes {}", medium, holds, slot, describe_device_type(device.device))));
  }
  // Both sides are set together; eject_medium and the release functions clear them in pairs.
  device.held = media_id;
  pooled->holder = device.attachment;
  return {};
}

Result<std::uint64_t> eject_medium(AttachedDevice& device, SessionPools& pools) {
  if (!device.held)
    return fail_io(ErrorCategory::NotFound, format_text("no medium is in {}; there is nothing to eject",
                                                        display_attachment(device.attachment)));
  const std::uint64_t id = *device.held;
  // The medium may already be gone; the device is still emptied, and the id it held is answered.
  if (PooledMedium* pooled = find_medium(pools, id)) pooled->holder.reset();
  device.held.reset();
  return id;
}

}  // namespace kolvatine
