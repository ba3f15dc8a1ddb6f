/*
 * Packs flux points into chunk bytes and unpacks them again. The encoder writes records back to
 * back, and the decoder reads until the chunk's bytes run out, validating each point.
 */
#include "flux/physical/point_chunk.hpp"

#include "flux/physical/image_error.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

void append_point_record(std::vector<std::uint8_t>& out, const FluxPoint& point) {
  // Example: angle 5, state 1 and no widths give 5 << 4 | 1 = 81, written as 81, 0, 0, 0, lowest
  // byte first.
  const std::uint32_t word = static_cast<std::uint32_t>(point.angle << 4) | (point.widths ? 4u : 0u) |
                             static_cast<std::uint32_t>(point.state);
  out.push_back(static_cast<std::uint8_t>(word));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word >> 16));
  out.push_back(static_cast<std::uint8_t>(word >> 24));
  if (point.widths) {
    put_varint(out, point.widths->plateau);
    put_varint(out, point.widths->guard);
  }
}

std::vector<std::uint8_t> encode_point_chunk(std::span<const FluxPoint> points) {
  std::vector<std::uint8_t> out;
  // Four bytes per point is the minimum; points with widths grow the buffer further.
  out.reserve(points.size() * 4);
  for (const FluxPoint& point : points) append_point_record(out, point);
  return out;
}

Status decode_point_chunk(std::span<const std::uint8_t> chunk, std::vector<FluxPoint>& out) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    if (chunk.size() - at < 4) return fail(image_refusal("point chunk ends inside a packed word"));
    const std::uint32_t word = std::uint32_t{chunk[at]} | std::uint32_t{chunk[at + 1]} << 8 |
                               std::uint32_t{chunk[at + 2]} << 16 | std::uint32_t{chunk[at + 3]} << 24;
    at += 4;
    std::optional<WriteWidths> widths;
    // Bit 2 says two varints follow, and each one advances `at` by its own length.
    if (word & 4u) {
      const auto plateau = KV_TRY(read_varint(kOrbitNamespace, chunk, at));
      at += plateau.length;
      const auto guard = KV_TRY(read_varint(kOrbitNamespace, chunk, at));
      at += guard.length;
      widths = KV_TRY(check_write_widths(plateau.value, guard.value));
    }
    // Bit 3 is reserved and not read.
    out.push_back(KV_TRY(check_flux_point(word >> 4, static_cast<PointState>(word & 3u), widths)));
  }
  return {};
}

}  // namespace kolvatine
