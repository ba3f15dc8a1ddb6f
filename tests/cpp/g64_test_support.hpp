// A g64 file read from its published layout, an image whose orbits hold a g64's tracks, the
// blocks a stored track gives when read as a circle of its stored bytes, and floptool's d64 of a
// g64.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flux/rendition/gcr_blocks.hpp"
#include "physical_image_support.hpp"
#include "support.hpp"

namespace kvtest {

inline std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int n) {
  std::uint64_t value = 0;
  for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes.at(at + i);
  return value;
}

// A g64 file read from its published layout: per slot, the zone and the track's bits as text.
struct ParsedG64 {
  std::uint64_t slots = 0;
  std::uint64_t track_size = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> zones;
  std::vector<std::string> bits;  // empty for an empty slot
};

inline ParsedG64 parse_g64(const std::vector<std::uint8_t>& file) {
  ParsedG64 g;
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "GCR-1541");
  g.slots = file.at(9);
  g.track_size = le(file, 10, 2);
  for (std::uint64_t i = 0; i < g.slots; ++i) {
    g.offsets.push_back(le(file, 12 + 4 * i, 4));
    g.zones.push_back(le(file, 12 + 4 * g.slots + 4 * i, 4));
    std::string bits;
    if (g.offsets.back() != 0) {
      const std::uint64_t length = le(file, g.offsets.back(), 2);
      for (std::uint64_t b = 0; b < length; ++b) {
        for (int k = 7; k >= 0; --k) bits += (file.at(g.offsets.back() + 2 + b) >> k & 1) ? '1' : '0';
      }
    }
    g.bits.push_back(bits);
  }
  return g;
}

// The points of one circular track of bits ('0' and '1'): a point at angle floor(p x 2^28 / L)
// for every 1 bit p of L, alternating in sense, the first with widths.
inline std::vector<kolvatine::FluxPoint> points_of_bits(const std::string& bits) {
  using namespace kolvatine;
  std::vector<FluxPoint> points;
  for (std::uint64_t p = 0; p < bits.size(); ++p) {
    if (bits[p] != '1') continue;
    const auto angle = static_cast<std::uint64_t>((static_cast<unsigned __int128>(p) << 28) / bits.size());
    points.push_back({angle, points.size() % 2 ? PointState::Negative : PointState::Positive,
                      points.empty() ? std::optional(WriteWidths{60, 80}) : std::nullopt});
  }
  return points;
}

// An image holding each track of the g64 as an orbit at its slot's grid radius.
inline kolvatine::PhysicalDiskImage image_of_g64(const ParsedG64& g64) {
  std::vector<TestOrbit> orbits;
  for (std::uint64_t slot = 0; slot < g64.slots; ++slot) {
    if (!g64.bits[slot].empty()) orbits.push_back({0, grid_radius(slot), points_of_bits(g64.bits[slot])});
  }
  return image_of(std::move(orbits));
}

inline bool same_up_to_rotation(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (b + b).find(a) != std::string::npos;
}

// The good blocks of one stored track, read as every reader of the file reads it: a circle of
// the stored bytes, the zero bits after the track's last cell included. (track, sector) -> data.
using StoredBlocks = std::map<std::pair<int, int>, std::array<std::uint8_t, 256>>;
inline StoredBlocks stored_blocks(const std::string& stored_bits) {
  StoredBlocks blocks;
  if (stored_bits.empty()) return blocks;
  std::vector<std::uint8_t> bytes((stored_bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < stored_bits.size(); ++i) {
    if (stored_bits[i] == '1') bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  for (const kolvatine::GcrSector& sector : kolvatine::decode_gcr_block(bytes, stored_bits.size())) {
    if (sector.good()) blocks.emplace(std::pair(sector.header.track, sector.header.sector), sector.data->data);
  }
  return blocks;
}

// The good blocks a reader gets that takes the stored track once from its first bit to its
// last: a block that runs across the end is cut off.
inline StoredBlocks blocks_from_first_bit(const std::string& stored_bits) {
  if (stored_bits.empty()) return {};
  // Zeros after the end open nothing and leave a block that runs past it short of its codes.
  return stored_blocks(stored_bits + std::string(2 * 260 * 10, '0'));
}

// floptool's d64 of the g64 at `g64`, or none when floptool fails or is still running after
// `seconds` (it can run without end on a track it cannot frame).
inline std::optional<std::vector<std::uint8_t>> floptool_d64(const std::filesystem::path& g64,
                                                             const std::filesystem::path& d64, int seconds) {
  const CommandResult result = run("timeout " + std::to_string(seconds) + " floptool flopconvert g64 d64 " +
                                   shell_quote(g64.string()) + " " + shell_quote(d64.string()) + " >/dev/null 2>&1");
  if (result.status != 0) return std::nullopt;
  return read_file(d64);
}

}  // namespace kvtest
