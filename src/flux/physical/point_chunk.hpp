// How an image keeps an orbit's points in its backing: chunks of up to 4,096 points, each a
// 4-byte little-endian word (angle << 4 | widths << 2 | state), the widths following as two
// LEB128 values where stated. A chunk has no count: its length ends it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "flux/physical/flux_point.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kPointChunkPoints = 4096;

void append_point_record(std::vector<std::uint8_t>& out, const FluxPoint& point);
std::vector<std::uint8_t> encode_point_chunk(std::span<const FluxPoint> points);

// Appends the chunk's points to `out`, each checked as a point of an image. Refusals: "point
// chunk ends inside a packed word", the width and point refusals, and truncated or over-long
// LEB128 widths.
Status decode_point_chunk(std::span<const std::uint8_t> chunk, std::vector<FluxPoint>& out);

}  // namespace kolvatine
