// A medium's cylinders, heads, sectors per track and sector size as the evidence left them:
// every reading kept in its source's own words, settled only where the readings agree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "open/assurance.hpp"
#include "filesystem/fat.hpp"
#include "common/error.hpp"
#include "catalog/authored_coordinates.hpp"
#include "catalog/geometry_source.hpp"

namespace kolvatine {

// One source's own statement; it states only the parts its source carries.
struct GeometryReading {
  GeometrySource source = GeometrySource::FormatDeclaration;
  std::string at;      // where in the artifact it was taken, fit to show a user
  std::string detail;  // what the source states, in its own terms
  std::optional<std::uint32_t> cylinders;
  std::optional<std::uint32_t> heads;
  std::optional<std::uint32_t> sectors_per_track;
  std::optional<std::uint64_t> sector_bytes;
  bool operator==(const GeometryReading&) const = default;
};

struct Geometry {
  bool determined = false;
  // Meaningful only when determined.
  std::uint64_t sector_bytes = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  // One sentence for each part whose readings contradict each other.
  std::vector<std::string> conflicts;
  // The parts no reading settled, cylinder count first and sector size last; static texts.
  std::vector<std::string_view> unsettled;
  // Every reading taken, in the order the sources were read, the derived one included.
  std::vector<GeometryReading> readings;
};

// "determined", "undetermined" (some part is contradicted) or "unstated".
std::string_view geometry_state(const Geometry& geometry);

// The settling rule, part by part; derives a cylinder count from the content's extent when
// the other three parts settle.
Geometry establish_geometry(std::vector<GeometryReading> readings, std::uint64_t content_bytes);

// "{} cylinders of {} heads at {} sectors of {} bytes"; meaningful for a determined geometry.
std::string display_geometry(const Geometry& geometry);

struct GeometryCoordinates {
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint64_t sector_bytes = 0;
  bool operator==(const GeometryCoordinates&) const = default;
};

// The coordinates of a determined geometry, or the refusal naming the medium (`name` as refusals
// name it: "'{path}'" or the unnamed-medium text).
Result<GeometryCoordinates> geometry_rule_refusal(const Geometry& geometry, std::string_view name);

// The fixed recording geometry a format records for every image it claims.
struct FixedRecordingGeometry {
  std::uint64_t sector_size = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t sides = 0;
  std::uint32_t sectors_per_track = 0;
};

// What one primary entry's CHS end tuple says about the disk's heads and sectors per track.
struct EndTupleInference {
  std::uint32_t ordinal = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::string sentence;
};

// A partition whose addressable vantage opens, in pool order (the direct partition is ordinal 0
// at start 0).
struct AddressablePartition {
  std::uint32_t ordinal = 0;
  std::uint64_t start = 0;
};

// Reads 512 bytes at a content offset through the medium's cache.
using ContentSectorReader = std::function<Status(std::uint64_t offset, std::span<std::uint8_t, 512>)>;
// The FAT reader's boot_record_geometry: none when the sector is not a plausible FAT boot record.
using BootRecordGeometryReader =
    std::function<std::optional<BootRecordGeometry>(std::span<const std::uint8_t, 512>)>;

// The geometry an author's own statement settles alone: one reading carrying all four parts,
// and no extent arithmetic derived beside it.
Geometry geometry_stated_by(GeometrySource source, std::string at, std::string detail,
                            const AuthoredCoordinates& coordinates);

// Everything a disk-image medium's geometry is gathered from.
struct DiskGeometryEvidence {
  std::string_view format;  // the format's spelling
  std::optional<FixedRecordingGeometry> fixed;
  std::optional<std::uint64_t> declared_block_size;
  bool pool_from_mbr = false;
  std::vector<EndTupleInference> end_tuples;
  std::vector<AddressablePartition> addressable;
  ContentSectorReader read_sector;
  BootRecordGeometryReader boot_record_geometry;
  ReadableNarrowing narrowing;
  std::uint64_t content_bytes = 0;  // the medium's presented size
};

// The readings of a disk-image medium in their order (format declaration, partition table, boot
// records), settled over its content. Both callbacks must be set when `addressable` is not empty.
Geometry medium_geometry_from_adapter(const DiskGeometryEvidence& evidence);

}  // namespace kolvatine
