// What the partition pool and check_type need to know about MBR type bytes: the sentence each
// type declares, the readable and extended sets, and the two declarations a caller may check.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/error.hpp"

namespace kolvatine {

// "no type this release has a reading for" for every byte outside the table.
std::string_view type_reading(std::uint8_t type_byte);

inline constexpr std::array<std::uint8_t, 4> kReadableFatTypes = {0x01, 0x04, 0x06, 0x0E};
inline constexpr std::array<std::uint8_t, 2> kExtendedTypes = {0x05, 0x0F};

bool is_readable_fat_type(std::uint8_t type_byte);
bool is_extended_type(std::uint8_t type_byte);

enum class PartitionTypeReading : std::uint8_t { DosPrimary, DosExtended };

// "dos-primary" or "dos-extended".
std::string_view type_reading_text(PartitionTypeReading reading);
// "a DOS data partition" or "a DOS extended partition".
std::string_view type_reading_name(PartitionTypeReading reading);
std::span<const std::uint8_t> type_reading_bytes(PartitionTypeReading reading);
// Spellings compare exactly; anything else is refused, naming both declared spellings.
Result<PartitionTypeReading> parse_type_reading(std::string_view text);

}  // namespace kolvatine
