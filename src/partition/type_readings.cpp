/*
 * Describes MBR type bytes. A 27-row table with a linear lookup gives each byte's sentence, and
 * membership tests run against kReadableFatTypes and kExtendedTypes. The two declarable types are
 * spelled, named and mapped to byte sets by plain conditionals. parse_type_reading accepts only
 * their exact spellings.
 */
#include "partition/type_readings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kolvatine {

namespace {

struct TypeRow {
  std::uint8_t type;
  std::string_view reading;
};

constexpr std::array<TypeRow, 27> kTypeRows = {{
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

}  // namespace

// The first matching row wins. A byte with no row, such as 0x02, gets the fallback sentence.
std::string_view type_reading(std::uint8_t type_byte) {
  for (const TypeRow& row : kTypeRows)
    if (row.type == type_byte) return row.reading;
  return "no type this release has a reading for";
}

bool is_readable_fat_type(std::uint8_t t) {
  return std::find(kReadableFatTypes.begin(), kReadableFatTypes.end(), t) != kReadableFatTypes.end();
}

bool is_extended_type(std::uint8_t t) {
  return std::find(kExtendedTypes.begin(), kExtendedTypes.end(), t) != kExtendedTypes.end();
}

// Any value other than DosPrimary reads as DosExtended, here and in the two functions below.
std::string_view type_reading_text(PartitionTypeReading r) {
  return r == PartitionTypeReading::DosPrimary ? "dos-primary" : "dos-extended";
}

std::string_view type_reading_name(PartitionTypeReading r) {
  return r == PartitionTypeReading::DosPrimary ? "a DOS data partition" : "a DOS extended partition";
}

std::span<const std::uint8_t> type_reading_bytes(PartitionTypeReading r) {
  if (r == PartitionTypeReading::DosPrimary) return kReadableFatTypes;
  return kExtendedTypes;
}

// The comparison is exact and case-sensitive. The refusal builds its list from type_reading_text,
// so it always names the same spellings this function accepts.
Result<PartitionTypeReading> parse_type_reading(std::string_view text) {
  if (text == "dos-primary") return PartitionTypeReading::DosPrimary;
  if (text == "dos-extended") return PartitionTypeReading::DosExtended;
  return fail_io(ErrorCategory::Unsupported,
                 fmt::format("'{}' names no partition type this release declares; it declares {}, {}", text,
                             type_reading_text(PartitionTypeReading::DosPrimary),
                             type_reading_text(PartitionTypeReading::DosExtended)));
}

}  // namespace kolvatine
