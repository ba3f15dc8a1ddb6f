// The P64 container of the Commodore 1541: per half-track and side, the flux pulses of one
// rotation as positions on a 16 MHz circle of 3,200,000 cycles, each with a strength, range-coded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/loss.hpp"

namespace kolvatine {

inline constexpr const char* P64_FORMAT_ID = "p64";
inline constexpr const char* P64_FORMAT_NAME = "P64 NRZI flux pulse disk image";
inline constexpr const char P64_SIGNATURE[] = "P64-1541";
inline constexpr std::uint32_t P64_VERSION = 0;
inline constexpr std::uint64_t P64_HEADER_BYTES = 24;
inline constexpr std::uint64_t P64_CHUNK_HEADER_BYTES = 12;
// Chunk data prologue: the pulse count and the coded size.
inline constexpr std::uint64_t P64_TRACK_PROLOGUE_BYTES = 8;
inline constexpr std::uint64_t P64_MAX_TRACK_BYTES = 33554432;
inline constexpr std::uint64_t P64_SCAN_PIECE_BYTES = 65536;
inline constexpr std::uint64_t P64_REFERENCE_CLOCK_HZ = 16000000;
inline constexpr std::uint64_t P64_CYCLES_PER_ROTATION = 3200000;
inline constexpr std::uint32_t P64_FLAG_WRITE_PROTECTED = 1;
inline constexpr std::uint32_t P64_FLAG_DOUBLE_SIDED = 2;
inline constexpr std::uint32_t P64_STRENGTH_STRONG = 0xFFFFFFFF;
inline constexpr std::uint32_t P64_STRENGTH_WEAK = 1;

// The probability model of one half-track: eight value-byte trees of 65,536 entries, then the
// position flag's two entries and the strength flag's two.
inline constexpr std::size_t P64_TREE_ENTRIES = 65536;
inline constexpr std::size_t P64_POSITION_FLAG_ENTRY = 8 * P64_TREE_ENTRIES;
inline constexpr std::size_t P64_STRENGTH_FLAG_ENTRY = P64_POSITION_FLAG_ENTRY + 2;
inline constexpr std::size_t P64_PROBABILITIES = P64_STRENGTH_FLAG_ENTRY + 2;
inline constexpr std::size_t P64_CONTEXT_SLOTS = 10;
inline constexpr std::size_t P64_POSITION_FLAG_SLOT = 8;
inline constexpr std::size_t P64_STRENGTH_FLAG_SLOT = 9;
inline constexpr std::uint32_t P64_POSITION_MODEL = 0;
inline constexpr std::uint32_t P64_STRENGTH_MODEL = 4;
inline constexpr std::uint16_t P64_PROBABILITY_START = 2048;

// The strength vocabulary of the 1541 family, as indices.
inline constexpr std::uint8_t P64_ABSENT = 0;
inline constexpr std::uint8_t P64_WEAK = 1;
inline constexpr std::uint8_t P64_STRONG = 2;

struct P64HalfTrack {
  std::uint64_t side = 0;
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  std::uint64_t pulses = 0;
  std::uint64_t strong = 0;
  std::uint64_t weak = 0;
  std::uint64_t absent = 0;
  std::uint8_t index = 0;  // the chunk's own index byte, side bit included
  bool operator==(const P64HalfTrack&) const = default;
};

struct P64Report {
  std::string format_id = P64_FORMAT_ID;
  std::string format_name = P64_FORMAT_NAME;
  std::string profile_id = "c1541";
  std::vector<P64HalfTrack> half_tracks;
  LossAccount declared_loss;
  std::vector<std::string> evidence;
  std::uint64_t reference_clock_hz = P64_REFERENCE_CLOCK_HZ;
  std::uint64_t cycles_per_rotation = P64_CYCLES_PER_ROTATION;
  std::uint32_t version = P64_VERSION;
  bool write_protected = false;
  bool double_sided = false;
};

// The position and side an index byte addresses: half-track n (bits 0 to 6) is position n/2,
// reduced; bit 7 is the side.
struct P64TrackPlace {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  std::uint64_t side = 0;
  bool operator==(const P64TrackPlace&) const = default;
};

constexpr P64TrackPlace p64_track_location(std::uint8_t index) {
  const std::uint64_t n = index & 0x7F;
  const std::uint64_t side = index >> 7;
  if (n % 2 == 0) return P64TrackPlace{n / 2, 1, side};
  return P64TrackPlace{n, 2, side};
}

// The strength index of a stored 32-bit strength: 0 never triggers, all ones always does.
constexpr std::uint8_t p64_strength_index(std::uint32_t stored) {
  if (stored == 0) return P64_ABSENT;
  if (stored == P64_STRENGTH_STRONG) return P64_STRONG;
  return P64_WEAK;
}

}  // namespace kolvatine
