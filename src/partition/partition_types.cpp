/*
 * Answers questions about MBR type bytes and the two declarable partition types from constant
 * tables. type_reading scans kTypeReadings for a byte's sentence, and is_extended_type tests
 * membership in kExtendedTypes. kReadings ties each PartitionTypeReading to its spelling, display
 * name and byte set, and parse_type_reading maps a spelling back to its value. partition_schemes
 * exposes the single "mbr" record.
 */
#include "partition/partition_types.hpp"

#include <algorithm>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

struct TypeRow {
  std::uint8_t type;
  std::string_view reading;
};

// Rows run in ascending byte order. The lookup is a linear scan returning the first match, so the
// order affects only speed.
constexpr std::array<TypeRow, 27> kTypeReadings = {{
    {0x00, "an unused entry"},
    {0x01, "FAT12"},
    {0x04, "FAT16, under 32 MB"},
    {0x05, "an extended partition, CHS-addressed"},
    {0x06, "FAT16B"},
    {0x07, "NTFS or exFAT"},
    {0x0B, "FAT32, CHS-addressed"},
    {0x0C, "FAT32, LBA-addressed"},
    {0x0E, "FAT16B, LBA-addressed"},
    {0x0F, "an extended partition, LBA-addressed"},
    {0x11, "a hidden FAT12"},
    {0x14, "a hidden FAT16, under 32 MB"},
    {0x16, "a hidden FAT16B"},
    {0x17, "a hidden NTFS or exFAT"},
    {0x1B, "a hidden FAT32, CHS-addressed"},
    {0x1C, "a hidden FAT32, LBA-addressed"},
    {0x1E, "a hidden FAT16B, LBA-addressed"},
    {0x82, "Linux swap, or a Solaris slice"},
    {0x83, "a Linux filesystem"},
    {0x8E, "a Linux LVM physical volume"},
    {0xA5, "a FreeBSD slice"},
    {0xA6, "an OpenBSD slice"},
    {0xA8, "a macOS UFS volume"},
    {0xAF, "an HFS or HFS+ volume"},
    {0xEE, "that the whole disk is GPT rather than MBR, this entry being the protective placeholder GPT writes"},
    {0xEF, "an EFI system partition"},
    {0xFD, "a Linux RAID autodetect member"},
}};

struct ReadingRow {
  PartitionTypeReading reading;
  std::string_view spelling;
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// Row i must hold the enum value whose number is i, because reading_row indexes this array by the
// enum's numeric value.
constexpr std::array<ReadingRow, 2> kReadings = {{
    {PartitionTypeReading::DosPrimary, "dos-primary", "a DOS data partition", kReadableFatTypes},
    {PartitionTypeReading::DosExtended, "dos-extended", "a DOS extended partition", kExtendedTypes},
}};

constexpr std::array<PartitionSchemeRecord, 1> kSchemes = {{{"mbr", "MBR partition table"}}};

// The modulo keeps any value inside the array. An out-of-range value 2 would land on row 0 and
// read as DosPrimary.
const ReadingRow& reading_row(PartitionTypeReading reading) {
  return kReadings[static_cast<std::size_t>(reading) % kReadings.size()];
}

}  // namespace

std::string_view type_reading(std::uint8_t type) {
  for (const TypeRow& row : kTypeReadings) {
    if (row.type == type) return row.reading;
  }
  return "no type this release has a reading for";
}

bool is_extended_type(std::uint8_t type) {
  return std::find(kExtendedTypes.begin(), kExtendedTypes.end(), type) != kExtendedTypes.end();
}

std::string_view type_reading_text(PartitionTypeReading reading) { return reading_row(reading).spelling; }

std::string_view type_reading_name(PartitionTypeReading reading) { return reading_row(reading).name; }

std::span<const std::uint8_t> type_reading_bytes(PartitionTypeReading reading) { return reading_row(reading).bytes; }

Result<PartitionTypeReading> parse_type_reading(std::string_view text) {
  for (const ReadingRow& row : kReadings) {
    if (row.spelling == text) return row.reading;
  }
  // The refusal lists every spelling in table order, comma-separated, giving "it declares
  // dos-primary, dos-extended". Empty text matches no row and is refused the same way.
  std::string list;
  for (std::size_t i = 0; i < kReadings.size(); ++i) {
    if (i != 0) list += ", ";
    list += kReadings[i].spelling;
  }
  return fail_io(ErrorCategory::Unsupported,
                 format_text("'{}' names no partition type this release declares; it declares {}", text, list));
}

std::span<const PartitionSchemeRecord> partition_schemes() { return kSchemes; }

}  // namespace kolvatine
