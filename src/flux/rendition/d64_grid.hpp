// The CBM DOS grid of a 35-track 1541 disk: 683 numbered 256-byte blocks, zone by zone, and the
// d64 file that holds them, with an error map when any block is absent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kolvatine {

inline constexpr std::uint8_t kD64Tracks = 35;
inline constexpr std::uint64_t kD64Blocks = 683;
inline constexpr std::uint64_t kD64BlockBytes = 256;
inline constexpr std::uint64_t kD64DataBytes = kD64Blocks * kD64BlockBytes;

// The sectors of track 1 to 35 (0 outside).
std::uint8_t d64_sectors_on_track(std::uint64_t track);

struct D64Block {
  std::uint64_t track = 0;
  std::uint64_t sector = 0;
  bool operator==(const D64Block&) const = default;
};

struct D64Grid {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kD64DataBytes, 0);
  std::vector<bool> present = std::vector<bool>(kD64Blocks, false);
};

D64Grid new_d64_buffer();
// Lays the block at (track, sector) unless the address is outside the grid or the block is
// already there (the first claim wins); answers whether it was laid.
bool place_d64_sector(D64Grid& grid, std::uint64_t track, std::uint64_t sector,
                      std::span<const std::uint8_t, kD64BlockBytes> bytes);
std::vector<D64Block> missing_d64_blocks(const D64Grid& grid);
// The d64 file: the data bytes, then, when a block is absent, one byte per block: 1 present, 2 absent.
std::vector<std::uint8_t> d64_error_map(const D64Grid& grid);

}  // namespace kolvatine
