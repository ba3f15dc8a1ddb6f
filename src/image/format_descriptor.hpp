// The constant record of an image format, and the fixed recording geometry some formats carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kolvatine {

struct DiskDescriptor {
  std::uint64_t sector_size = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t sides = 0;
  std::uint32_t sectors_per_track = 0;
  bool operator==(const DiskDescriptor&) const = default;
};

// "DiskDescriptor { sector_size: 256, cylinders: 40, sides: 1, sectors_per_track: 10 }".
std::string debug_disk_descriptor(const DiskDescriptor& d);
// "None", or "Some(...)" around the descriptor's own form.
std::string debug_disk_descriptor(const std::optional<DiskDescriptor>& d);

struct FormatDescriptor {
  std::optional<DiskDescriptor> geometry;
  // The stable spelling, also the format name of the format's InvalidImage errors.
  std::string_view id;
  std::string_view name;
  // The article by its stable spelling (the device types it records are the format registry's).
  std::string_view article;
  // Block (true) or CHS (false): how the format's own structures address, and how its reading
  // device addresses.
  bool authoritative_layer_block = true;
  bool active_layer_block = true;
};

}  // namespace kolvatine
