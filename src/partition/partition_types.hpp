// What an MBR entry's one-byte type declares, which types are read, and the two
// partition-type declarations a caller may check a partition against.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

// The sentence a type byte declares; every byte without a row reads
// "no type this release has a reading for".
std::string_view type_reading(std::uint8_t type);

// Types that determine a FAT volume this release reads, in order.
inline constexpr std::array<std::uint8_t, 4> kReadableFatTypes = {0x01, 0x04, 0x06, 0x0E};
// Types of an extended partition, in order.
inline constexpr std::array<std::uint8_t, 2> kExtendedTypes = {0x05, 0x0F};

bool is_extended_type(std::uint8_t type);

enum class PartitionTypeReading : std::uint8_t { DosPrimary = 0, DosExtended = 1 };

inline constexpr std::array<PartitionTypeReading, 2> kPartitionTypeReadings = {PartitionTypeReading::DosPrimary,
                                                                               PartitionTypeReading::DosExtended};

// "dos-primary" or "dos-extended".
std::string_view type_reading_text(PartitionTypeReading reading);
// "a DOS data partition" or "a DOS extended partition".
std::string_view type_reading_name(PartitionTypeReading reading);
// The type bytes that bear a reading, in order.
std::span<const std::uint8_t> type_reading_bytes(PartitionTypeReading reading);

// Exactly "dos-primary" or "dos-extended".
Result<PartitionTypeReading> parse_type_reading(std::string_view text);

struct PartitionSchemeRecord {
  std::string_view spelling;
  std::string_view name;
};

// The partition-layout schemes this release reads.
std::span<const PartitionSchemeRecord> partition_schemes();

}  // namespace kolvatine
