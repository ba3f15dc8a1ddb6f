// The 24 bytes that end every finished backing and say where its directory lies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kIndexFooterBytes = 24;
inline constexpr std::uint32_t kIndexFooterMagic = 0x464C5831;  // "1XLF" in little-endian order
inline constexpr std::uint32_t kIndexVersion = 1;

struct IndexFooter {
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_length = 0;
};

// Magic, version (u32 LE), directory offset and length (u64 LE).
std::array<std::uint8_t, kIndexFooterBytes> encode_index_footer(const IndexFooter& footer);

// Refusals (named with `format`): "backing does not end in an index footer, so it was never
// completed"; "backing states index version {}, which this build has no reading of".
Result<IndexFooter> decode_index_footer(std::string_view format, std::span<const std::uint8_t, kIndexFooterBytes> bytes);

}  // namespace kolvatine
