// What a 1541 drive reaches when it reads a sector: the data block it takes for a header, and
// the headers it meets on the track it stepped to. A block beyond either belongs to another
// record, whatever its checksums say, so neither the sector layer nor a rendition pairs or
// serves it.
#pragma once

#include <cstdint>

namespace kolvatine {

// After a header block the drive waits for the data block's sync only so long: the family
// writes a 9-byte gap there, and a data block alone is 260 bytes, so a block whose sync begins
// further than this past the header's first byte is the next sector's, its own having been lost.
inline constexpr std::uint64_t C1541_DATA_REACH_BITS = 1000;

// Whether a sync beginning `distance` bits after a header's first byte is within reach.
constexpr bool c1541_data_within_reach(std::uint64_t distance) { return distance <= C1541_DATA_REACH_BITS; }

// Whether a header read at the step position numerator/denominator (in tracks, 37/2 being the
// half-track above track 18) lies within half a track of the track it states: a drive stepped
// to that track reads there or at a half-track beside it, and nowhere further.
constexpr bool c1541_read_near_track(std::uint64_t numerator, std::uint64_t denominator, std::uint64_t track) {
  using u128 = unsigned __int128;
  const u128 at = u128{numerator} * 2;
  const u128 stated = u128{track} * 2 * denominator;
  const u128 apart = at > stated ? at - stated : stated - at;
  return apart <= denominator;
}

}  // namespace kolvatine
