// Where a g64 track is stored from. A g64 holds a track as whole bytes, so a track of L bits
// carries -L mod 8 zero bits after its last bit, and every reader takes the track as a circle of
// those bytes: zeros that land inside a block destroy it for every reader, and a block that runs
// across the end is lost to a reader that takes the track from its first bit. The 1541 has no
// index sensor, so where a track's circle starts is the writer's to choose.
#pragma once

#include <cstdint>
#include <optional>

#include "flux/rendition/orbit_track_bits.hpp"

namespace kolvatine {

// The bit the track is better stored from: where its end falls inside a block (from the first
// bit of the block's sync through its last byte), the first bit of the first header sync at or
// after bit 0, so that the end lies in the gap before a header. None where the end cuts no
// block or the track holds no header.
std::optional<std::uint64_t> g64_track_start(const TrackBits& track);

// The same circle read from `start` (below track.bits): bit i is the track's bit
// (start + i) mod bits, the last byte's spare bits zero.
TrackBits turn_track_bits(const TrackBits& track, std::uint64_t start);

}  // namespace kolvatine
