// The published DOS floppy layouts a blank article can be recorded with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "catalog/articles.hpp"
#include "catalog/authored_coordinates.hpp"
#include "catalog/device_types.hpp"
#include "common/error.hpp"

namespace kolvatine {

enum class RecordingLayout : std::uint8_t { Dos12 = 0, Dos144 = 1 };

// The FAT12 parameter block a layout writes.
struct RecordingParameters {
  AuthoredCoordinates coordinates;
  std::uint16_t reserved_sectors;
  std::uint16_t root_entries;
  std::uint16_t sectors_per_fat;
  std::uint8_t media_descriptor;
  std::uint8_t sectors_per_cluster;
  std::uint8_t fat_copies;

  constexpr std::uint64_t total_sectors() const {
    return std::uint64_t{coordinates.cylinders} * coordinates.heads * coordinates.sectors_per_track;
  }
  constexpr std::uint64_t content_bytes() const { return total_sectors() * coordinates.sector_bytes; }
};

struct RecordingLayoutRecord {
  RecordingLayout code;
  std::string_view spelling;
  std::string_view name;
  const Article* article;
  RecordingParameters parameters;
  // The device that records the layout once it is laid down.
  DeviceType device;
};

// The two layouts, in catalog order.
std::span<const RecordingLayoutRecord> recording_layouts();
const RecordingLayoutRecord& recording_layout_record(RecordingLayout code);

// Exactly "dos-1.2" or "dos-1.44".
Result<RecordingLayout> recording_layout(std::string_view spelling);

// The sentence that states a layout and every parameter it writes.
std::string describe_recording_layout(RecordingLayout code);

}  // namespace kolvatine
