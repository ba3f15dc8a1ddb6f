// The identification report: the nesting layers of an artifact (an archive it came out of, the
// image container, the physical medium the image stands for, the filesystems found in it), the
// evidence lines behind them, and whether the medium holds changes not yet committed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "catalog/articles.hpp"
#include "image/format_descriptor.hpp"
#include "io/probe_source.hpp"
#include "open/discovery.hpp"

namespace kolvatine {

// The order is the stable byte the Python layer spells.
enum class LayerKind : std::uint8_t { Archive = 0, Image = 1, PhysicalMedia = 2, Filesystem = 3, Unknown = 4 };
// "archive", "image", "physical-media", "filesystem", "unknown".
const char* layer_kind_spelling(LayerKind kind);

struct SizeInformation {
  std::optional<std::uint64_t> current_bytes;
  std::optional<std::uint64_t> expected_bytes;
  bool operator==(const SizeInformation&) const = default;
};

// Where the image bytes came from inside an archive.
struct ArchiveLayout {
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> uncompressed_size;
  std::string entry_name;
  // Absent where the archive's handle has no recoverable name.
  std::optional<std::string> path;
  bool operator==(const ArchiveLayout&) const = default;
};

// Where the payload sits inside the image layer.
struct ImageLayout {
  std::optional<std::uint64_t> payload_offset_bytes;
  std::optional<std::uint64_t> payload_length_bytes;
  bool operator==(const ImageLayout&) const = default;
};

// Where a filesystem sits inside the image.
struct FilesystemLayout {
  std::optional<std::uint64_t> offset_bytes;
  std::optional<std::uint64_t> length_bytes;
  bool operator==(const FilesystemLayout&) const = default;
};

struct TrackSectorLayout {
  std::uint32_t cylinder = 0;
  std::uint32_t side = 0;
  std::uint32_t sectors = 0;
  std::optional<std::uint64_t> sector_size;
  bool operator==(const TrackSectorLayout&) const = default;
};

struct UnknownSectorLayout {
  bool operator==(const UnknownSectorLayout&) const = default;
};
struct FixedSectorLayout {
  std::uint32_t sectors_per_track = 0;
  bool operator==(const FixedSectorLayout&) const = default;
};
struct VariableSectorLayout {
  std::vector<TrackSectorLayout> tracks;
  bool operator==(const VariableSectorLayout&) const = default;
};
using SectorLayout = std::variant<UnknownSectorLayout, FixedSectorLayout, VariableSectorLayout>;
// "unknown", "fixed", "variable".
const char* sector_layout_spelling(const SectorLayout& layout);

// Physical disk geometry derived from an image format.
struct DiskLayout {
  std::string article;
  std::optional<std::uint64_t> sector_size;
  std::optional<std::uint32_t> cylinders;
  std::optional<std::uint32_t> sides;
  SectorLayout sector_layout;
  std::optional<std::uint64_t> total_sectors;
  bool operator==(const DiskLayout&) const = default;
};

// A physical-media layer's layout, with or without the geometry details.
struct PhysicalMediaLayout {
  std::optional<DiskLayout> disk;
  bool operator==(const PhysicalMediaLayout&) const = default;
};

using LayerLayout = std::variant<std::monostate, ArchiveLayout, ImageLayout, PhysicalMediaLayout, FilesystemLayout>;
// "unknown" for none, "archive", "image", "physical-media", "filesystem".
const char* layer_layout_kind_spelling(const LayerLayout& layout);

struct Layer {
  LayerKind kind = LayerKind::Unknown;
  std::string id;
  std::string name;
  std::uint8_t confidence = 0;
  bool known = false;
  SizeInformation size;
  LayerLayout layout;
  bool operator==(const Layer&) const = default;
};

struct Identification {
  // Outermost first.
  std::vector<Layer> layers;
  // In the order they were found.
  std::vector<std::string> evidence;
  bool modified = false;
};

// The number the evidence lines give the one device a medium or discovery presents.
inline constexpr std::uint64_t kIdentificationDeviceNumber = 1;

// Reads the artifact through `source`, recognises its format and asks the winning adapter what
// filesystems it holds. Never fails: every failure inside becomes an evidence line and an
// unknown layer. `name` serves the extension probes; `outer_layers` (an archive entry's layer)
// come first in the answer.
Identification identify_report(ProbeSource& source, const std::optional<std::string>& name,
                               std::span<const Layer> outer_layers, std::uint64_t device_number, bool modified);

// A layer recognized (known, at `confidence`) or not (unknown, confidence 0).
Layer make_layer(LayerKind kind, std::string id, std::string name, std::uint8_t confidence, bool known,
                 SizeInformation size, LayerLayout layout = {});

// The physical-media layer a format descriptor stands for, over `length` bytes.
Layer physical_media_layer(const FormatDescriptor& descriptor, std::uint64_t length);
// The physical-media layer of an article, holding `current` bytes where the medium has content.
Layer physical_media_layer_of(const Article& article, std::optional<std::uint64_t> current);
// The layer that stands where no filesystem was found.
Layer unknown_filesystem_layer();

// identify() of a discovery: reads through its claim and changes nothing; never refused.
Identification discovery_identify(const Discovery& discovery);

// An archive's own layer and the line that states its index, from the index already read.
Identification archive_identify_layer(const OpenedArchive& archive);
// The outer layer of an image reached through an archive member.
Layer archive_entry_layer(const ArchiveMemberOrigin& origin);
std::vector<Layer> archive_entry_layers(std::span<const ArchiveMemberOrigin> origins);

}  // namespace kolvatine
