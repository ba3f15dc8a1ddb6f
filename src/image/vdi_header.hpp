// The VirtualBox disk image header (versions 1.0 and 1.1) as read and checked at open.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint32_t VDI_SIGNATURE = 0xBEDA107F;
inline constexpr std::uint64_t VDI_SIGNATURE_OFFSET = 64;
// The part of the header read at open; every field used lies inside it.
inline constexpr std::uint64_t VDI_HEADER_READ_BYTES = 440;
inline constexpr std::uint32_t VDI_MIN_HEADER_SIZE = 368;
inline constexpr std::uint64_t VDI_MAX_BLOCK_SIZE = 67108864;
inline constexpr std::uint64_t VDI_BLOCKS_ALLOCATED_OFFSET = 388;
inline constexpr std::uint32_t VDI_FLAGS_CLAIMED = 0x100;

// Block map entries that address no data block.
inline constexpr std::uint32_t VDI_BLOCK_FREE = 0xFFFFFFFF;
inline constexpr std::uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFE;

using VdiIdentity = std::array<std::uint8_t, 16>;

enum class VdiImageType : std::uint8_t { Dynamic, Fixed, Differencing };

struct VdiHeader {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  VdiImageType image_type = VdiImageType::Dynamic;
  std::uint64_t block_map_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t disk_size = 0;
  std::uint64_t block_size = 0;
  std::uint32_t block_count = 0;  // entries in the block map
  VdiIdentity create_id{};        // the image's own identity
  VdiIdentity parent_id{};        // the linkage identity: the parent's create identity
};

// "dynamically allocated", "fixed" or "differencing".
std::string_view vdi_type_words(VdiImageType type);
std::string_view vdi_type_debug_name(VdiImageType type);
// 32 lowercase hex digits in the GUID byte order (3 2 1 0 - 5 4 - 7 6 - 8 9 - 10..15).
std::string vdi_identity_text(const VdiIdentity& id);
// "VdiHeader { major: 1, ... }" with identities in their text form.
std::string debug_vdi_header(const VdiHeader& header);

// An InvalidImage refusal of the "vdi" format.
Error vdi_error(ErrorCategory category, std::string reason);

// The two version refusals the probe shares with the header parse.
std::string vdi_unsupported_version_reason(std::uint32_t major, std::uint32_t minor);
std::string vdi_newer_version_reason(std::uint32_t major, std::uint32_t minor);

// Reads the first 440 bytes and checks every field against the device's length.
Result<VdiHeader> parse_vdi_header(Device& device);

}  // namespace kolvatine
