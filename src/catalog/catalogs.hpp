// The answers of the catalog functions: every stable spelling a caller may meet, in
// catalog order, as plain rows the Python layer copies out. Every text is static.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kolvatine {

struct FormatRow {
  std::string_view spelling;
  std::string_view name;
  std::vector<std::string_view> devices;
  bool declares_block_size = false;
  bool takes_collection = false;
  bool operator==(const FormatRow&) const = default;
};

struct RecordingRow {
  std::string_view spelling;
  std::string_view name;
  std::string_view article;
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint64_t sector_bytes = 0;
  bool operator==(const RecordingRow&) const = default;
};

// One device a machine's slot may hold: a device type, or the archive receiver,
// which answers none wherever a recording device would answer.
struct DeviceSlot {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> device_type;
  std::optional<std::string_view> device_class;
  std::optional<std::string_view> provenance;
  std::optional<std::string_view> article;
  std::string_view slot_prefix;
  std::optional<std::string_view> flux_path;
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> addressing;
  bool operator==(const DeviceSlot&) const = default;
};

struct NewMediaKindRow {
  std::string_view spelling;
  std::string_view name;
  std::string_view article;
  bool takes_coordinates = false;
  bool operator==(const NewMediaKindRow&) const = default;
};

struct NamedSpelling {
  std::string_view spelling;
  std::string_view name;
  bool operator==(const NamedSpelling&) const = default;
};

std::vector<FormatRow> catalog_formats();
std::vector<RecordingRow> catalog_recordings();
std::vector<DeviceSlot> catalog_device_slots();
std::vector<NewMediaKindRow> catalog_new_media_kinds();
std::vector<NamedSpelling> catalog_partition_types();
std::vector<NamedSpelling> catalog_partition_schemes();
std::vector<std::string_view> catalog_geometry_sources();
std::vector<std::string_view> catalog_assurance_conditions();

}  // namespace kolvatine
