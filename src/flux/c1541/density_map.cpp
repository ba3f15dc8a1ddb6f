#include "flux/c1541/density_map.hpp"

#include <fmt/format.h>

namespace kolvatine {

std::string c1541_track_declaration(std::uint64_t track) {
  const std::uint32_t sectors = c1541_track_sectors(track);
  if (sectors == 0) return fmt::format("no track {} at all: its density map stops short of it", track);
  return fmt::format("{} sectors on track {}, numbered from zero", sectors, track);
}

}  // namespace kolvatine
