// The 1541's density map as the family declares it: how many sectors each track holds.
#pragma once

#include <cstdint>
#include <string>

namespace kolvatine {

inline constexpr std::uint8_t C1541_LAST_TRACK = 35;

// Sectors on a whole track, numbered from zero; 0 where the map stops short of the track.
constexpr std::uint32_t c1541_track_sectors(std::uint64_t track) {
  if (track == 0 || track > C1541_LAST_TRACK) return 0;
  if (track <= 17) return 21;
  if (track <= 24) return 19;
  if (track <= 30) return 18;
  return 17;
}

// Whether the map holds this track and sector.
constexpr bool c1541_within_declaration(std::uint64_t track, std::uint64_t sector) {
  return sector < c1541_track_sectors(track);
}

// What the map declares of a track, as read refusals word it.
std::string c1541_track_declaration(std::uint64_t track);

}  // namespace kolvatine
