/*
 * Renders disk descriptors in a fixed debug form; the optional overload gives "None", or wraps
 * that text in "Some(...)".
 */
#include "image/format_descriptor.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

std::string debug_disk_descriptor(const DiskDescriptor& d) {
  // Doubled braces print literal braces.
  return format_text("DiskDescriptor {{ sector_size: {}, cylinders: {}, sides: {}, sectors_per_track: {} }}",
                     d.sector_size, d.cylinders, d.sides, d.sectors_per_track);
}

std::string debug_disk_descriptor(const std::optional<DiskDescriptor>& d) {
  if (!d) return "None";
  return "Some(" + debug_disk_descriptor(*d) + ")";
}

}  // namespace kolvatine
