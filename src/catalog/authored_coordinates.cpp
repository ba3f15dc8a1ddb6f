/*
 * Displays and sizes coordinates as an author states them. The size multiplies cylinders, heads,
 * sectors per track and sector bytes in 64-bit checked steps and gives none at the first overflow.
 */
#include "catalog/authored_coordinates.hpp"

#include <utility>  // checked.hpp uses std::in_range without including it

#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

std::string display_coordinates(const AuthoredCoordinates& coordinates) {
  return format_text("{} cylinders of {} heads at {} sectors of {} bytes", coordinates.cylinders, coordinates.heads,
                     coordinates.sectors_per_track, coordinates.sector_bytes);
}

std::optional<std::uint64_t> coordinates_size(const AuthoredCoordinates& coordinates) {
  // For example, 80 x 2 x 18 x 512 = 1474560. Any zero part gives a size of 0 rather than none.
  std::optional<std::uint64_t> size = checked_mul<std::uint64_t>(coordinates.cylinders, coordinates.heads);
  if (size) size = checked_mul<std::uint64_t>(*size, coordinates.sectors_per_track);
  if (size) size = checked_mul<std::uint64_t>(*size, coordinates.sector_bytes);
  return size;
}

}  // namespace kolvatine
