// Names callers use, and the 11-byte name field of a FAT directory entry.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

// Bytes 0-7 the base, 8-10 the extension, each space-padded. Only validate_dos_name makes one,
// so it holds upper-case letters, digits and the sixteen admitted punctuation marks.
struct DosName {
  std::array<std::uint8_t, 11> field{};
  bool operator==(const DosName&) const = default;
};

// Refusals carry one of the rules "separator", "empty-base", "base-too-long",
// "extension-too-long", "surrounding-space", "excluded-character", "reserved-device-name".
Result<DosName> validate_dos_name(std::string_view name);

// A stored name field as text: 0x05 in the first byte stands for 0xE5; trailing white space of
// base and extension is dropped; "BASE.EXT", or the base alone without an extension.
std::string dos_name_text(std::span<const std::uint8_t, 11> field);

// A character as refusals show it: escapes for controls and quotes, \u{hex} for the unprintable.
std::string escape_character(char32_t c);

}  // namespace kolvatine
