// A location's cell bits packed 64 to a word: what a codec frames, whether clocking just
// produced them or they were read back out of a bitstream's cell chunks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kolvatine {

// Oldest first, the oldest in a word's top bit; bits past `cells` are zero.
struct PackedCellBits {
  std::vector<std::uint64_t> words;
  std::uint64_t cells = 0;

  bool bit(std::uint64_t i) const { return ((words[i >> 6] >> (63 - (i & 63))) & 1) != 0; }
  // The 16 cells from `i` on, the oldest in the top bit; all 16 must lie within the cells.
  std::uint16_t window16(std::uint64_t i) const {
    const std::size_t word = static_cast<std::size_t>(i >> 6);
    const unsigned offset = static_cast<unsigned>(i & 63);
    std::uint64_t v = words[word] << offset;
    if (offset > 48) v |= words[word + 1] >> (64 - offset);
    return static_cast<std::uint16_t>(v >> 48);
  }
};

// The packed bits of every location of a bitstream clocked just now, in the bitstream's
// location order.
struct ClockedCellBits {
  std::vector<PackedCellBits> locations;
};

// One cell per element (its low bit), packed.
inline void pack_cell_bits(std::span<const std::uint8_t> cells, PackedCellBits& out) {
  out.cells = cells.size();
  out.words.assign(static_cast<std::size_t>((cells.size() + 63) / 64), 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out.words[i >> 6] |= static_cast<std::uint64_t>(cells[i] & 1) << (63 - (i & 63));
  }
}

}  // namespace kolvatine
