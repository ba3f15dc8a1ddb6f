/*
 * Builds the d64 file from a flat, block-indexed grid. A compile-time table of each track's first
 * block, taken from the zone sector counts, turns a (track, sector) address into an offset in the
 * data buffer. A presence bitmap records which blocks have been laid. Callers create a grid, place
 * sectors into it with the first claim winning, and then list the missing blocks or produce the
 * file.
 */
#include "flux/rendition/d64_grid.hpp"

#include <algorithm>

namespace kolvatine {

namespace {

constexpr std::uint8_t kPresent = 1;
constexpr std::uint8_t kAbsent = 2;

// The index of the first block of each track 1 to 35, and the total at index 35.
constexpr std::array<std::uint64_t, kD64Tracks + 1> kFirstBlock = [] {
  std::array<std::uint64_t, kD64Tracks + 1> first{};
  for (std::uint64_t track = 1; track <= kD64Tracks; ++track) {
    // Tracks 1–17 hold 21 sectors, 18–24 hold 19, 25–30 hold 18 and 31–35 hold 17, so track 18
    // begins at block 17 × 21 = 357.
    const std::uint64_t sectors = track <= 17 ? 21 : track <= 24 ? 19 : track <= 30 ? 18 : 17;
    first[track] = first[track - 1] + sectors;
  }
  return first;
}();
// The zones add up as 357 + 7×19 + 6×18 + 5×17 = 683.
static_assert(kFirstBlock[kD64Tracks] == kD64Blocks);

}  // namespace

std::uint8_t d64_sectors_on_track(std::uint64_t track) {
  if (track < 1 || track > kD64Tracks) return 0;
  return static_cast<std::uint8_t>(kFirstBlock[track] - kFirstBlock[track - 1]);
}

D64Grid new_d64_buffer() { return D64Grid{}; }

bool place_d64_sector(D64Grid& grid, std::uint64_t track, std::uint64_t sector,
                      std::span<const std::uint8_t, kD64BlockBytes> bytes) {
  // An out-of-range track has 0 sectors, so the check fails here, before `track - 1` could
  // underflow the table index.
  if (sector >= d64_sectors_on_track(track)) return false;
  const std::uint64_t block = kFirstBlock[track - 1] + sector;
  if (grid.present[block]) return false;
  std::copy(bytes.begin(), bytes.end(), grid.data.begin() + static_cast<std::ptrdiff_t>(block * kD64BlockBytes));
  grid.present[block] = true;
  return true;
}

std::vector<D64Block> missing_d64_blocks(const D64Grid& grid) {
  std::vector<D64Block> missing;
  for (std::uint64_t track = 1; track <= kD64Tracks; ++track) {
    for (std::uint64_t sector = 0; sector < d64_sectors_on_track(track); ++sector) {
      if (!grid.present[kFirstBlock[track - 1] + sector]) missing.push_back({track, sector});
    }
  }
  return missing;
}

std::vector<std::uint8_t> d64_error_map(const D64Grid& grid) {
  std::vector<std::uint8_t> file = grid.data;
  // With every block present the file is the bare 174,848 data bytes; otherwise it is 683 bytes
  // longer, 175,531.
  if (std::find(grid.present.begin(), grid.present.end(), false) == grid.present.end()) return file;
  file.reserve(kD64DataBytes + kD64Blocks);
  for (const bool present : grid.present) file.push_back(present ? kPresent : kAbsent);
  return file;
}

}  // namespace kolvatine
