// The two readers of sector 0: one for a device that declares no scheme, one for an MBR device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

enum class MbrPlacement : std::uint8_t { Primary, Logical };

// One row of the primary table or of the extended chain.
struct MbrEntry {
  // 1, 2, 3, ... in reading order; an empty slot takes no number.
  std::uint32_t ordinal = 0;
  MbrPlacement placement = MbrPlacement::Primary;
  bool active = false;  // status byte exactly 0x80
  std::uint8_t type_byte = 0;
  // Present for the six types this reader names.
  std::optional<std::string> type_name;
  // Why the row is reported but not read.
  std::optional<Error> issue;
  std::uint64_t start_bytes = 0;
  std::uint64_t length_bytes = 0;
};

struct MbrTable {
  std::vector<MbrEntry> rows;
};
struct FilesystemBootRecord {};
struct BlankSector {};
struct SectorNote {
  std::string text;
};
using SectorZeroReading = std::variant<MbrTable, FilesystemBootRecord, BlankSector, SectorNote>;

inline constexpr std::uint32_t kMaxExtendedBootRecords = 128;

// An InvalidImage refusal of the "mbr" scheme, category invalid-image.
Error mbr_error(std::string reason);

// A sector whose parameter block looks like a FAT boot record's (signature not considered).
bool plausible_fat_boot_record(std::span<const std::uint8_t> sector);
bool has_boot_signature(std::span<const std::uint8_t> sector);

Result<SectorZeroReading> classify_sector_zero(Device& device);
Result<SectorZeroReading> parse_mbr(Device& device);

}  // namespace kolvatine
