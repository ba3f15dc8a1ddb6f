/*
 * Finds FAT volumes on a virtual disk by first reading sector 0 through parse_mbr and turning that
 * reading into regions to probe. A blank sector gives no region and one line. A filesystem boot
 * record gives one region covering the whole disk. An MBR table gives one region per row, except
 * extended-type rows. Each region is then probed for a FAT boot record: regions that do not parse
 * are passed over silently, while a failed label read ends the whole identification. Every volume
 * found becomes a finding at confidence 100.
 */
#include "image/virtual_disk_identify.hpp"

#include <optional>
#include <variant>

#include "common/format_text.hpp"
#include "filesystem/fat.hpp"
#include "partition/mbr.hpp"

namespace kolvatine {

namespace {

// One stretch of the disk to probe. partition holds the row's ordinal, or nothing when the region
// is the whole disk.
struct Region {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> partition;
};

}  // namespace

Result<std::vector<FilesystemFinding>> identify_virtual_disk(Device& device, std::uint64_t length,
                                                             std::vector<std::string>& lines) {
  const SectorZeroReading reading = KV_TRY(parse_mbr(device));
  std::vector<Region> regions;
  // A note from the sector-0 parse turns into a refusal of the whole disk, not into an empty
  // result.
  if (const SectorNote* note = std::get_if<SectorNote>(&reading)) return fail(mbr_error(note->text));
  if (std::holds_alternative<BlankSector>(reading)) {
    lines.push_back("virtual disk is blank (sector 0 all zero)");
  } else if (std::holds_alternative<FilesystemBootRecord>(reading)) {
    regions.push_back(Region{0, length, std::nullopt});
  } else {
    const MbrTable& table = std::get<MbrTable>(reading);
    lines.push_back(format_text("found {} partition(s) in the virtual disk", table.rows.size()));
    for (const MbrEntry& row : table.rows) {
      // 0x05 and 0x0F are the MBR extended-partition types: their rows are not probed, and the
      // logical partitions inside them are not walked.
      if (row.type_byte == 0x05 || row.type_byte == 0x0F) continue;
      regions.push_back(Region{row.start_bytes, row.length_bytes, row.ordinal});
    }
  }

  std::vector<FilesystemFinding> findings;
  for (const Region& region : regions) {
    Result<FatVolume> volume = parse_fat_boot_record(device, region.offset);
    // A region without a FAT boot record is simply no finding, not an error.
    if (!volume) continue;
    const FatFacts facts = KV_TRY(read_fat_label(*volume, device));
    const std::string kind = volume->is_fat16 ? "FAT16" : "FAT12";
    const std::optional<std::string>& label = facts.label.name;
    FilesystemFinding finding;
    finding.id = volume->is_fat16 ? "fat16" : "fat12";
    finding.name = label ? format_text("{} volume '{}'", kind, *label) : format_text("{} volume", kind);
    // A whole-disk volume's evidence is just its name. Otherwise the partition is named, for
    // example "FAT16 volume 'BOOT' in partition 1".
    if (!region.partition)
      finding.evidence.push_back(finding.name);
    else if (label)
      finding.evidence.push_back(format_text("{} volume '{}' in partition {}", kind, *label, *region.partition));
    else
      finding.evidence.push_back(format_text("{} volume in partition {}", kind, *region.partition));
    finding.offset = region.offset;
    finding.length = region.length;
    finding.confidence = 100;
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace kolvatine
