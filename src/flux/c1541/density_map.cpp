/*
 * Words a read refusal about the sectors that the 1541 density map declares for a track.
 */
#include "flux/c1541/density_map.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

std::string c1541_track_declaration(std::uint64_t track) {
  const std::uint32_t sectors = c1541_track_sectors(track);
  // c1541_track_sectors returns 0 for track 0 and past track 35.
  if (sectors == 0) return format_text("no track {} at all: its density map stops short of it", track);
  return format_text("{} sectors on track {}, numbered from zero", sectors, track);
}

}  // namespace kolvatine
