#include "flux/rendition/g64_track_start.hpp"

#include <algorithm>

#include "flux/rendition/gcr_blocks.hpp"

namespace kolvatine {

std::optional<std::uint64_t> g64_track_start(const TrackBits& track) {
  if (track.bits == 0) return std::nullopt;
  const std::vector<GcrBlockExtent> extents = find_gcr_block_extents(track.bytes, track.bits);
  // A block holds the end when it runs from bit L - 1 on to bit 0; one that starts at bit 0 or
  // ends at bit L - 1 leaves the zeros in the gap beside it.
  const bool cut = std::any_of(extents.begin(), extents.end(), [&](const GcrBlockExtent& block) {
    return block.bits > track.bits - block.sync;
  });
  if (!cut) return std::nullopt;
  std::optional<std::uint64_t> first;
  for (const GcrBlockExtent& block : extents) {
    if (block.header && (!first || block.sync < *first)) first = block.sync;
  }
  return first;
}

TrackBits turn_track_bits(const TrackBits& track, std::uint64_t start) {
  TrackBits turned;
  turned.bits = track.bits;
  turned.bytes.assign(track.bytes.size(), 0);
  std::uint64_t from = start;
  for (std::uint64_t i = 0; i < track.bits; ++i) {
    if ((track.bytes[from / 8] >> (7 - from % 8) & 1) != 0) {
      turned.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    if (++from == track.bits) from = 0;
  }
  return turned;
}

}  // namespace kolvatine
