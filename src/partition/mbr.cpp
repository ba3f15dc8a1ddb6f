/*
 * Reads sector 0 and sorts it into a blank sector, a FAT boot record, a note, or a partition
 * table. parse_mbr turns each non-empty primary entry into a row with a running ordinal and marks
 * unsupported types and a second extended entry with an issue. It then walks the first extended
 * entry's chain of extended boot records, appending logical rows and recording any chain failure
 * on the extended row itself. classify_sector_zero does the same sorting without reading a table.
 */
#include "partition/mbr.hpp"

#include <algorithm>
#include <array>

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "partition/partition_types.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::array<std::size_t, 4> kSlotOffsets = {446, 462, 478, 494};

// Used only by classify_sector_zero, for a signed sector that is not a FAT boot record.
const char* kNoSchemeSignatureNote =
    "sector 0 carries a boot signature and no filesystem boot record, and the device that recorded this medium "
    "declares no partition scheme: whatever the sector is, it is not read as a table nobody declared";
const char* kUnrecognisedNote =
    "sector 0 carries data but no boot signature: neither a blank disk, a supported filesystem boot record, nor a "
    "partition table — corruption, or a format outside this release's claim";

bool power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

std::optional<std::string> named_type(std::uint8_t t) {
  switch (t) {
    case 0x01: return "FAT12";
    case 0x04: return "FAT16 (<32M)";
    case 0x05: return "extended";
    case 0x06: return "FAT16B";
    case 0x0E: return "FAT16B (LBA)";
    case 0x0F: return "extended (LBA)";
    default: return std::nullopt;
  }
}

// Fails when the device is shorter than one 512-byte sector.
Result<std::array<std::uint8_t, 512>> read_sector_zero(Device& device) {
  if (device.len() < kSector) return fail(mbr_error("device too small for a boot sector"));
  std::array<std::uint8_t, 512> sector{};
  KV_CHECK(device.read_at(0, sector));
  return sector;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void follow_extended_chain(Device& device, std::uint64_t chain_base, MbrEntry& extended, std::vector<MbrEntry>& rows,
                           std::uint32_t& ordinal) {
  // Chain problems are stored on the extended row rather than returned, so the logical rows
  // already read stay in the table.
  auto chain_issue = [&](std::string reason) { extended.issue = mbr_error(std::move(reason)); };
  // LBAs are u32 fields; their sums are kept in 64 bits so a link never wraps round to an
  // earlier record.
  std::uint64_t lba = chain_base;
  for (std::uint32_t records_read = 0;; ++records_read) {
    // Caps the walk, so a link that loops back to an earlier record still ends the loop.
    if (records_read >= kMaxExtendedBootRecords) {
      chain_issue(format_text("extended partition chain does not terminate within {} links; its remaining logical "
                              "partitions are not read",
                              kMaxExtendedBootRecords));
      return;
    }
    std::array<std::uint8_t, 512> ebr{};
    if (Status s = device.read_at(lba * kSector, ebr); !s) {
      chain_issue(format_text("extended boot record at sector {} could not be read ({}); the chain's remaining "
                              "logical partitions are not read",
                              lba, display_error(s.error())));
      return;
    }
    if (!has_boot_signature(ebr)) {
      chain_issue(format_text("extended boot record at sector {} is missing its signature; the chain's remaining "
                              "logical partitions are not read",
                              lba));
      return;
    }
    // An EBR's first slot describes a logical partition whose start is relative to this EBR's own
    // sector. A type of 0 adds no row, but the link is still followed.
    const std::span<const std::uint8_t> logical(ebr.data() + 446, 16);
    if (const std::uint8_t type = logical[4]; type != 0) {
      MbrEntry row;
      row.ordinal = ++ordinal;
      row.placement = MbrPlacement::Logical;
      row.active = logical[0] == 0x80;
      row.type_byte = type;
      // Example: an EBR at sector 2048 with start field 63 places the row at (2048 + 63) * 512 =
      // 1,080,832 bytes.
      row.start_bytes = (lba + load_le32(&logical[8])) * kSector;
      row.length_bytes = static_cast<std::uint64_t>(load_le32(&logical[12])) * kSector;
      row.type_name = named_type(type);
      if (is_extended_type(type)) {
        row.issue = mbr_error(
            "an extended partition nested in the chain's logical slot; the row is reported and no volume is read "
            "from it");
      } else if (!row.type_name) {
        row.issue = invalid_image_error_owned(
            ErrorCategory::Unsupported, "mbr",
            format_text("logical partition type 0x{:02x} is outside this release's claim; the row is reported and "
                        "no volume is read from it",
                        type));
      }
      rows.push_back(std::move(row));
    }
    // The second slot links to the next EBR, relative to the start of the first extended partition
    // rather than to this record.
    const std::span<const std::uint8_t> link(ebr.data() + 462, 16);
    const std::uint8_t link_type = link[4];
    // An empty link slot is the normal end of the chain.
    if (link_type == 0) return;
    if (!is_extended_type(link_type)) {
      chain_issue(format_text("type 0x{:02x} in the extended chain's link slot where an extended type or an empty "
                              "entry belongs; the chain's remaining logical partitions are not read",
                              link_type));
      return;
    }
    lba = chain_base + load_le32(&link[8]);
  }
}

}  // namespace

Error mbr_error(std::string reason) { return invalid_image_error_owned(ErrorCategory::InvalidImage, "mbr", std::move(reason)); }

bool has_boot_signature(std::span<const std::uint8_t> sector) {
  return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// Accepts a sector of at least 512 bytes that starts with 0xE9 or 0xEB, whose BPB gives a
// power-of-two bytes per sector from 512 to 4096, a power-of-two sectors per cluster, and one or
// two FATs.
bool plausible_fat_boot_record(std::span<const std::uint8_t> sector) {
  if (sector.size() < 512) return false;
  if (sector[0] != 0xE9 && sector[0] != 0xEB) return false;
  const unsigned bps = load_le16(&sector[11]);
  if (bps < 512 || bps > 4096 || !power_of_two(bps)) return false;
  if (!power_of_two(sector[13])) return false;
  return sector[16] == 1 || sector[16] == 2;
}

// Tests for a FAT boot record before the signature, so an unsigned FAT-like sector counts as a
// filesystem boot record here. parse_mbr tests the signature first and gives that sector the
// unrecognised note.
Result<SectorZeroReading> classify_sector_zero(Device& device) {
  const std::array<std::uint8_t, 512> sector = KV_TRY(read_sector_zero(device));
  if (all_zero(sector)) return BlankSector{};
  if (plausible_fat_boot_record(sector)) return FilesystemBootRecord{};
  if (has_boot_signature(sector)) return SectorNote{kNoSchemeSignatureNote};
  return SectorNote{kUnrecognisedNote};
}

Result<SectorZeroReading> parse_mbr(Device& device) {
  const std::array<std::uint8_t, 512> sector = KV_TRY(read_sector_zero(device));
  if (all_zero(sector)) return BlankSector{};
  if (!has_boot_signature(sector)) return SectorNote{kUnrecognisedNote};
  // A signed sector that also looks like a FAT boot record is read as a filesystem, not as a
  // table.
  if (plausible_fat_boot_record(sector)) return FilesystemBootRecord{};

  MbrTable table;
  std::uint32_t ordinal = 0;
  std::optional<std::size_t> extended_row;
  std::uint64_t chain_base = 0;
  // Empty slots (type 0) are skipped without using an ordinal, so ordinals count only the present
  // entries, in slot order.
  for (std::size_t slot_offset : kSlotOffsets) {
    const std::span<const std::uint8_t> e(sector.data() + slot_offset, 16);
    const std::uint8_t type = e[4];
    if (type == 0) continue;
    MbrEntry row;
    row.ordinal = ++ordinal;
    row.placement = MbrPlacement::Primary;
    row.active = e[0] == 0x80;
    row.type_byte = type;
    row.start_bytes = static_cast<std::uint64_t>(load_le32(&e[8])) * kSector;
    row.length_bytes = static_cast<std::uint64_t>(load_le32(&e[12])) * kSector;
    row.type_name = named_type(type);
    // Tested before the extended check, so an extended type that named_type does not name gets
    // this issue and starts no chain.
    if (!row.type_name) {
      row.issue = invalid_image_error_owned(
          ErrorCategory::Unsupported, "mbr",
          format_text("partition type 0x{:02x} is outside this release's claim; the row is reported and no volume "
                      "is read from it",
                      type));
    } else if (is_extended_type(type)) {
      if (!extended_row) {
        extended_row = table.rows.size();
        // The chain base is the first extended entry's start sector, and every link in the chain
        // is an offset from it.
        chain_base = load_le32(&e[8]);
      } else {
        // The second extended entry keeps its row with this issue, but its chain is never read.
        row.issue = mbr_error(
            "a second extended partition; an MBR holds at most one, and only the first chain's logical partitions "
            "are read");
      }
    }
    table.rows.push_back(std::move(row));
  }
  if (extended_row) {
    // The logical rows are appended behind the primaries; the extended row is copied out and
    // written back so growing the list cannot leave a dangling reference.
    MbrEntry extended = table.rows[*extended_row];
    // Logical rows continue the ordinal from the last primary row.
    follow_extended_chain(device, chain_base, extended, table.rows, ordinal);
    table.rows[*extended_row] = std::move(extended);
  }
  return table;
}

}  // namespace kolvatine
