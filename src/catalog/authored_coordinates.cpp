#include "catalog/authored_coordinates.hpp"

#include <fmt/format.h>

#include <utility>  // checked.hpp uses std::in_range without including it

#include "common/checked.hpp"

namespace kolvatine {

std::string display_coordinates(const AuthoredCoordinates& coordinates) {
  return fmt::format("{} cylinders of {} heads at {} sectors of {} bytes", coordinates.cylinders, coordinates.heads,
                     coordinates.sectors_per_track, coordinates.sector_bytes);
}

std::optional<std::uint64_t> coordinates_size(const AuthoredCoordinates& coordinates) {
  std::optional<std::uint64_t> size = checked_mul<std::uint64_t>(coordinates.cylinders, coordinates.heads);
  if (size) size = checked_mul<std::uint64_t>(*size, coordinates.sectors_per_track);
  if (size) size = checked_mul<std::uint64_t>(*size, coordinates.sector_bytes);
  return size;
}

Geometry geometry_stated_by(GeometrySource source, std::string at, std::string detail,
                            const AuthoredCoordinates& c) {
  GeometryReading reading;
  reading.source = source;
  reading.at = std::move(at);
  reading.detail = std::move(detail);
  reading.cylinders = c.cylinders;
  reading.heads = c.heads;
  reading.sectors_per_track = c.sectors_per_track;
  reading.sector_bytes = c.sector_bytes;
  Geometry g;
  g.determined = true;
  g.sector_bytes = c.sector_bytes;
  g.cylinders = c.cylinders;
  g.heads = c.heads;
  g.sectors_per_track = c.sectors_per_track;
  g.readings.push_back(std::move(reading));
  return g;
}

}  // namespace kolvatine
