/*
 * Builds a layered report of a disk-image medium from its partition pool. The report holds the
 * device facts, the content outcome and scheme, one region per non-direct partition and one volume
 * per partition that carries a volume identity. It then makes one FAT recognition attempt per
 * volume, reading through the medium's cache. A failed recognition is kept as an issue on its
 * filesystem record and does not fail the report; only a poisoned medium is refused.
 * medium_inspect routes by medium kind, and the lookups scan the finished report's vectors for the
 * first match.
 */
#include "session/inspection.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/fat.hpp"
#include "session/disk_content_reader.hpp"
#include "session/medium_verbs.hpp"

namespace kolvatine {

namespace {

// Maps the format's and the medium's block-addressed flags to the two spellings DeviceInfo
// records.
const char* layer_text(bool block) { return block ? "block" : "CHS"; }

// A 16-bit field the FAT reader widened; anything wider is not what the boot record holds.
std::optional<std::uint16_t> narrow16(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return checked_cast<std::uint16_t>(*value);
}

// Absent type byte, type reading, start and length all collapse to 0 or an empty string, so a
// RegionInfo cannot tell an undeclared start from a start of 0. The identity follows the ordinal
// alone: ordinal 2 gives (1 << 56) + 2.
RegionInfo region_of(const Partition& p) {
  RegionInfo r;
  r.id = region_id_for(p.ordinal);
  r.declared_number = p.ordinal;
  r.declared_placement = placement_spelling(p.placement);
  r.role = p.role;
  r.declared_type = p.type_byte.value_or(0);
  r.declared_type_reading = p.type_reading.value_or(std::string());
  r.claimed = p.is_claimed;
  r.start_bytes = p.start_bytes.value_or(0);
  r.length_bytes = p.length_bytes.value_or(0);
  r.issue = p.issue;
  return r;
}

// The lambda makes KV_TRY's early return land in facts instead of leaving this function, so a
// boot-record parse failure and a label failure both become issues. The identity keeps the
// volume's low 56 bits under kind 3 << 56.
FilesystemInfo recognize_fat(Device& device, const VolumeInfo& volume) {
  FilesystemInfo info;
  info.id = filesystem_id_for(volume.id);
  info.volume = volume.id;
  Result<FatFacts> facts = [&]() -> Result<FatFacts> {
    const FatVolume fat = KV_TRY(parse_fat_boot_record(device, volume.start_bytes));
    return read_fat_label(fat, device);
  }();
  // On failure kind, label and the numbers stay absent; readable_filesystem_volume_count depends
  // on that to skip the record.
  if (!facts) {
    info.issues.push_back(std::move(facts.error()));
    return info;
  }
  // Only two kinds are named, so any FAT volume the reader does not mark FAT16 is reported as
  // FAT12.
  info.kind = facts->is_fat16 ? "FAT16" : "FAT12";
  info.label = std::move(facts->label);
  info.cluster_bytes = facts->cluster_bytes;
  info.cluster_count = facts->cluster_count;
  info.sectors_per_track = narrow16(facts->sectors_per_track);
  info.heads = narrow16(facts->heads);
  info.cylinders = facts->cylinders;
  info.evidence.push_back("a FAT boot record recognized at the volume's first sector");
  return info;
}

}  // namespace

// The report is filled in a fixed order: device, content, scheme, then regions and volumes in
// partition order, then one filesystem record per volume in volume order.
Result<DiskReport> build_disk_report(DiskMedium& medium, const PartitionPool& pool) {
  // A commit that failed partway leaves content nobody can vouch for: nothing is read.
  if (medium.poison) return fail_io(ErrorCategory::Io, *medium.poison);

  DiskReport report;
  report.device.image_format = std::string(medium.format->id);
  report.device.article = std::string(medium.article->id);
  if (medium.device_type) report.device.device_type = std::string(device_type_spelling(*medium.device_type));
  report.device.length_bytes = medium.image->len();
  report.device.authoritative_layer = layer_text(medium.format->authoritative_layer_block);
  report.device.active_layer = layer_text(medium.block_addressed);

  report.content = pool.content;
  if (pool.content == ContentOutcome::UnknownNonblank) report.content_evidence = pool.content_reason;
  // The schema's issues start empty; nothing in this function adds to them.
  if (pool.scheme) report.partition_schema = PartitionSchemaInfo{*pool.scheme, pool.scheme_evidence, {}};

  for (const Partition& p : pool.partitions) {
    // A direct partition records no region, and its volume keeps origin_regions unset, which marks
    // a whole-device volume.
    if (p.is_direct()) {
      // A partition without a volume identity yields no volume; for a direct partition it yields
      // nothing at all.
      if (!p.volume_id) continue;
      VolumeInfo v;
      v.id = *p.volume_id;
      v.start_bytes = p.start_bytes.value_or(0);
      v.length_bytes = p.length_bytes.value_or(0);
      v.evidence.push_back("sector 0 is a filesystem boot record, so the whole device composes as one volume");
      report.volumes.push_back(std::move(v));
      continue;
    }
    report.regions.push_back(region_of(p));
    if (!p.volume_id) continue;
    VolumeInfo v;
    v.id = *p.volume_id;
    // This reads back() of the region pushed just above, so the push must come first or the volume
    // would name the previous partition's region.
    v.origin_regions = std::vector<std::uint64_t>{report.regions.back().id};
    v.start_bytes = p.start_bytes.value_or(0);
    v.length_bytes = p.length_bytes.value_or(0);
    v.evidence.push_back(format_text("direct composition of one data region declared at partition {}", p.ordinal));
    report.volumes.push_back(std::move(v));
  }

  // Recognition runs only after every volume is collected, so filesystems line up one to one with
  // volumes.
  DiskContentReader view(medium);
  for (const VolumeInfo& v : report.volumes) report.filesystems.push_back(recognize_fat(view, v));
  return report;
}

// Anything that is not a disk, flux or archive medium falls through to the authored refusal.
Result<DiskReport> medium_inspect(PooledMedium& pooled) {
  Medium& medium = pooled.medium;
  if (DiskMedium* disk = std::get_if<DiskMedium>(&medium)) return build_disk_report(*disk, pooled.partitions);
  if (const FluxMediumRecord* flux = std::get_if<FluxMediumRecord>(&medium)) return fail(flux_byte_plane_refusal("inspect", *flux));
  if (std::holds_alternative<ArchiveMedium>(medium)) return fail(archive_refusal("inspect", medium_name(medium)));
  return fail(authored_refusal("inspect", medium_name(medium)));
}

// Each lookup returns a pointer into the report's vectors; it stays valid only while that vector
// is not resized.
const RegionInfo* report_region(const DiskReport& report, std::uint64_t id) {
  for (const RegionInfo& r : report.regions)
    if (r.id == id) return &r;
  return nullptr;
}

const VolumeInfo* report_volume(const DiskReport& report, std::uint64_t id) {
  for (const VolumeInfo& v : report.volumes)
    if (v.id == id) return &v;
  return nullptr;
}

const FilesystemInfo* report_filesystem_on(const DiskReport& report, std::uint64_t volume) {
  for (const FilesystemInfo& f : report.filesystems)
    if (f.volume == volume) return &f;
  return nullptr;
}

// A record counts only when it has a kind and an empty issue list, i.e. recognition ran to the
// end.
std::size_t readable_filesystem_volume_count(const DiskReport& report) {
  std::size_t n = 0;
  for (const FilesystemInfo& f : report.filesystems)
    if (f.kind && f.issues.empty()) ++n;
  return n;
}

}  // namespace kolvatine
