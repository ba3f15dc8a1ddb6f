// The ImageDisk container decoded whole: an ASCII header, then one record per formatted track,
// each sector stored literally, as one repeated byte, or not at all. The content is laid out in
// cylinder, head and sector-id order, with the extents of never-recovered sectors kept apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/format_descriptor.hpp"
#include "common/error.hpp"

namespace kolvatine {

// The largest artifact the reader takes into memory (an artifact of exactly this size is read).
inline constexpr std::uint64_t IMD_MAX_ARTIFACT_BYTES = 8388608;
// The largest content the records may decode to. Compressed records take two bytes for a sector
// of up to 8 KiB, so the artifact's own bound does not bound the content; 64 MiB is many times
// the largest floppy ImageDisk records.
inline constexpr std::uint64_t IMD_MAX_DECODED_BYTES = 67108864;

// A half-open byte range of the content that holds a sector never recovered.
struct ImdHole {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ImdHole&) const = default;
};

struct ImdExtent {
  std::vector<std::uint8_t> data;  // never-recovered sectors are zeros here and never served
  std::vector<ImdHole> holes;      // ascending, disjoint
};

struct ImdDecoded {
  std::optional<DiskDescriptor> geometry;
  ImdExtent extent;
  std::vector<std::string> evidence;
};

// An InvalidImage refusal of the "imd" format.
Error imd_error(ErrorCategory category, std::string reason);

// "ImdExtent { data: [368640 bytes], holes: [(0, 512)] }": the content's length, not its bytes.
std::string debug_imd_extent(const ImdExtent& extent);

// Decodes a whole artifact; the first broken rule refuses it.
Result<ImdDecoded> parse_imd(std::span<const std::uint8_t> artifact);

}  // namespace kolvatine
