/*
 * Builds a disk medium from a discovery and answers its dispatch verbs. Raw reads go to the
 * read-ahead source over the artifact's bytes; content reads and writes go through the session
 * cache, which fills from the image's fill device. Content reads check poison, readable extents
 * and lost sectors, in that order, before the cache is touched. Partitioning and geometry read
 * through a DiskContentReader, so they see uncommitted writes and meet the same refusals.
 */
#include "session/disk_medium.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"
#include "filesystem/fat.hpp"
#include "partition/end_tuple_geometry.hpp"
#include "partition/mbr.hpp"
#include "partition/partition_pool.hpp"
#include "session/disk_content_reader.hpp"

namespace kolvatine {

DiskMedium disk_medium(DiskDiscovery d, std::uint64_t cache_bytes) {
  DiskMedium m;
  const Article& article = discovery_article(d);
  m.declared_block_size = d.declared_block_size;
  m.assurance = std::move(d.assurance);
  m.path_text = std::move(d.path_text);
  m.image_path = d.artifact.image_path;
  m.origins = std::move(d.artifact.origins);
  m.journal_path = std::move(d.journal_path);
  m.narrowing = d.narrowing;
  m.format = d.format;
  m.container_version = d.container_version;
  m.device_type = d.device_type;
  m.read_only = d.read_only;
  // An artifact the caller handed over keeps a caller claim; this decides which read-only message
  // check_write_access gives.
  m.claim = d.artifact.caller_handed ? ClaimKind::CallerOpened : ClaimKind::LibraryOpened;
  m.source = std::make_unique<CachedSource>(d.artifact.file, d.artifact.spool, d.artifact.base, d.artifact.size,
                                            cache_bytes);
  m.cache = std::make_unique<SessionCache>(SessionCache::bound_for(cache_bytes), true);
  m.image = std::move(d.image);
  m.article = &article;
  m.cache_bytes = cache_bytes;
  // Taken from the format descriptor, so it depends on `format` being set by the discovery.
  m.block_addressed = m.format->authoritative_layer_block;
  return m;
}

Status check_write_access(const DiskMedium& medium) {
  // A degraded-assurance refusal comes before the access-mode check, so it is the reason reported
  // when both apply.
  if (auto refusal = degraded_write_refusal(medium.assurance, medium.path_text)) return fail(std::move(*refusal));
  if (medium.assurance.access == AccessMode::ReadOnly) {
    const std::string name = quoted_name(medium.path_text);
    // The message tells a handle that gave no write apart from an open the library made for
    // reading.
    if (medium.claim == ClaimKind::CallerOpened)
      return fail_io(ErrorCategory::ReadOnly,
                     format_text("{} was handed over on a handle that affords no write;                      write "
                                 "actions are denied",
                                 name));
    return fail_io(ErrorCategory::ReadOnly, format_text("{} was opened for reading; write actions are denied", name));
  }
  return {};
}

Status check_poison(const DiskMedium& disk) {
  if (disk.poison) return fail_io(ErrorCategory::Io, *disk.poison);
  return {};
}

Status check_disk_raw_read(const DiskMedium& d, std::uint64_t offset, std::uint64_t length) {
  // The readable extents are checked before the length, so a span inside the file but outside the
  // readable extents is still refused.
  KV_CHECK(check_readable_extent(d.narrowing, offset, length));
  if (!span_within(offset, length, d.source->len()))
    return fail_io(ErrorCategory::Io, format_text("read past end of image (offset {}, length {})", offset, length));
  return {};
}

Status disk_content_read(DiskMedium& disk, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_poison(disk));
  // The extent check comes after poison, so a poisoned medium reports the failed commit's message
  // first.
  KV_CHECK(check_readable_extent(disk.narrowing, offset, buffer.size()));
  // Lost sectors are refused before the cache runs, so a refused read never fills the cache from
  // the image.
  KV_CHECK(disk.image->check_recovered(offset, buffer.size()));
  return disk.cache->read(disk.image->cache_fill_device(), offset, buffer);
}

Status disk_content_write(DiskMedium& d, std::uint64_t offset, std::span<const std::uint8_t> data) {
  KV_CHECK(check_poison(d));
  KV_CHECK(check_write_access(d));
  // The write only reaches the cache; commit_medium is what carries it to the file.
  return d.cache->write(d.image->cache_fill_device(), offset, data);
}

Result<PartitionPool> disk_partition_pool(DiskMedium& disk) {
  DiskContentReader view(disk);
  const std::uint64_t content = disk.image->size();
  // A missing device type counts as not a hard drive, so only a declared hard drive has its sector
  // zero parsed as an MBR; anything else takes a direct partition with no scheme.
  const bool hard_drive = disk.device_type && disk.device_type->klass() == DeviceClass::HardDrive;
  if (hard_drive) return pool_from_sector_zero(KV_TRY(parse_mbr(view)), content);
  return direct_partition_unschemed(KV_TRY(classify_sector_zero(view)), content);
}

Geometry disk_geometry(DiskMedium& disk, const PartitionPool& pool) {
  DiskContentReader view(disk);
  DiskGeometryEvidence e;
  e.format = disk.format->id;
  std::optional<DiskDescriptor> fixed = disk.image->geometry();
  // The image's own geometry wins; the format's fixed geometry is used only when the image has
  // none.
  if (!fixed) fixed = disk.format->geometry;
  if (fixed) e.fixed = FixedRecordingGeometry{fixed->sector_size, fixed->cylinders, fixed->sides, fixed->sectors_per_track};
  e.declared_block_size = disk.declared_block_size;
  // End-tuple readings are collected only when the pool came from a partition scheme.
  e.pool_from_mbr = pool.scheme.has_value();
  if (e.pool_from_mbr) {
    for (EndTupleReading& t : mbr_end_tuple_geometry(view))
      e.end_tuples.push_back(EndTupleInference{t.ordinal, t.heads, t.sectors_per_track, std::move(t.statement)});
  }
  for (const Partition& p : pool.partitions)
    if (p.is_addressable && p.start_bytes) e.addressable.push_back(AddressablePartition{p.ordinal, *p.start_bytes});
  Device& device = view;
  // Captures the local view by reference, so it is valid only while this call runs.
  e.read_sector = [&device](std::uint64_t offset, std::span<std::uint8_t, 512> sector) {
    return device.read_at(offset, sector);
  };
  e.boot_record_geometry = [](std::span<const std::uint8_t, 512> sector) { return boot_record_geometry(sector); };
  e.narrowing = disk.narrowing;
  e.content_bytes = disk.image->size();
  return medium_geometry_from_adapter(e);
}

Identification disk_identification(DiskMedium& disk) {
  // Identification probes the raw plane, not the cache, and flags the report as modified while
  // uncommitted writes remain.
  CachedProbeSource source(*disk.source);
  return identify_report(source, disk.image_path, archive_entry_layers(disk.origins), kIdentificationDeviceNumber,
                         disk.cache->is_modified());
}

}  // namespace kolvatine
