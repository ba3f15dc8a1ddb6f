// The header and data blocks of a 1541 track read straight from its clocked bits: every sync run
// opens a block, the block's group codes are decoded where they stand, and each header is given
// the data block that follows it before any other header does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kolvatine {

struct GcrHeader {
  std::uint64_t start = 0;  // bit position of the opener
  std::uint8_t stated_checksum = 0;
  std::uint8_t sector = 0;
  std::uint8_t track = 0;
  std::array<std::uint8_t, 2> id{};
  std::uint8_t computed_checksum = 0;
  bool symbol_error = false;
};

struct GcrData {
  std::uint64_t start = 0;
  std::uint64_t sync = 0;  // bit position where the sync before the opener begins
  std::array<std::uint8_t, 256> data{};
  std::uint8_t stated_checksum = 0;
  std::uint8_t computed_checksum = 0;
  bool symbol_error = false;
};

struct GcrSector {
  GcrHeader header;
  std::optional<GcrData> data;
  // Both checksums hold, no code was invalid, and the data block is there.
  bool good() const;
};

// The five bits at `position` .. `position` + 4 of a circular track of `bits` bits, each taken
// modulo `bits`, the first most significant. `bits` must be above zero.
std::uint8_t read_gcr_quintet(std::span<const std::uint8_t> track, std::uint64_t bits, std::uint64_t position);

struct GcrBlocks {
  std::vector<GcrHeader> headers;  // in discovery order
  std::vector<GcrData> data;
};

// Every block a sync of at least ten one bits opens, the sync that straddles the track's end
// included, each start once, in the order found. `bits` must be above zero.
GcrBlocks find_gcr_blocks(std::span<const std::uint8_t> track, std::uint64_t bits);

// Where one block lies on the circle: from the first bit of the sync that opens it through the
// last bit of its last byte, `bits` long (past the track's end it wraps to bit 0).
struct GcrBlockExtent {
  std::uint64_t sync = 0;
  std::uint64_t bits = 0;
  bool header = false;  // a header block, else a data block
};

// The extent of every block find_gcr_blocks finds, in the same order, its contents not decoded.
// `bits` must be above zero.
std::vector<GcrBlockExtent> find_gcr_block_extents(std::span<const std::uint8_t> track, std::uint64_t bits);

// Each header with the data block nearest after it, but only when no other header starts in
// between and the block's sync begins within the drive's reach of the header's first byte: a
// header whose own data block is lost stays without data rather than taking the next sector's.
std::vector<GcrSector> pair_gcr_blocks(const GcrBlocks& blocks, std::uint64_t bits);

// find_gcr_blocks then pair_gcr_blocks, headers in discovery order.
std::vector<GcrSector> decode_gcr_block(std::span<const std::uint8_t> track, std::uint64_t bits);

}  // namespace kolvatine
