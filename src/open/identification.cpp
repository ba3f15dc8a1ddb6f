/*
 * Builds identification reports: a list of layers, outermost first, and the evidence lines behind
 * them. identify_report copies any outer archive layers, reads a probe head, runs format
 * recognition over the content-probed adapters and branches on no winner, a refused recognition or
 * a claim. Each branch appends its image-level layers and ends with a filesystem layer, an unknown
 * one wherever nothing was found or the walk failed, so failures become evidence instead of
 * errors. Layer sizes pair the bytes present with the size a descriptor's fixed geometry implies.
 * discovery_identify routes an opened archive to its index layer and a disk discovery through a
 * claimed probe source into identify_report.
 */
#include "open/identification.hpp"

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"
#include "image/recognition.hpp"
#include "catalog/articles.hpp"
#include "io/claimed_probe_source.hpp"

namespace kolvatine {

namespace {

// The size a descriptor's fixed geometry implies; none without one (or past 2^64, which no
// constant geometry reaches).
std::optional<std::uint64_t> geometry_size(const FormatDescriptor& descriptor) {
  // Example: 80 cylinders, 2 sides, 18 sectors per track and 512-byte sectors give 1,474,560
  // bytes. Each multiplication is checked, and any overflow gives no expected size.
  if (!descriptor.geometry) return std::nullopt;
  const DiskDescriptor& g = *descriptor.geometry;
  auto sectors = checked_mul(std::uint64_t{g.cylinders}, std::uint64_t{g.sides});
  if (!sectors) return std::nullopt;
  sectors = checked_mul(*sectors, std::uint64_t{g.sectors_per_track});
  if (!sectors) return std::nullopt;
  return checked_mul(*sectors, g.sector_size);
}

// The payload is recorded as the whole source, from offset 0 for its full length.
Layer image_layer(const FormatDescriptor& descriptor, std::uint8_t confidence, std::uint64_t length) {
  return make_layer(LayerKind::Image, std::string(descriptor.id), std::string(descriptor.name), confidence, true,
                    SizeInformation{length, geometry_size(descriptor)}, ImageLayout{0, length});
}

// Unknown, confidence 0, no expected size and no layout, which spells as "unknown".
Layer unknown_image_layer(std::uint64_t length) {
  return make_layer(LayerKind::Unknown, "unknown", "Unknown image format", 0, false,
                    SizeInformation{length, std::nullopt});
}

const char* layer_text(bool block) { return block ? "block" : "CHS"; }

// Lines are taken by value and moved in one by one, keeping their order after what is already
// there.
void append(std::vector<std::string>& to, std::vector<std::string> lines) {
  for (std::string& line : lines) to.push_back(std::move(line));
}

}  // namespace

const char* layer_kind_spelling(LayerKind kind) {
  switch (kind) {
    case LayerKind::Archive: return "archive";
    case LayerKind::Image: return "image";
    case LayerKind::PhysicalMedia: return "physical-media";
    case LayerKind::Filesystem: return "filesystem";
    // Breaking out rather than returning here also sends any value outside the enumerators to
    // "unknown".
    case LayerKind::Unknown: break;
  }
  return "unknown";
}

const char* sector_layout_spelling(const SectorLayout& layout) {
  if (std::holds_alternative<FixedSectorLayout>(layout)) return "fixed";
  if (std::holds_alternative<VariableSectorLayout>(layout)) return "variable";
  // Reached by UnknownSectorLayout, the remaining alternative.
  return "unknown";
}

const char* layer_layout_kind_spelling(const LayerLayout& layout) {
  if (std::holds_alternative<ArchiveLayout>(layout)) return "archive";
  if (std::holds_alternative<ImageLayout>(layout)) return "image";
  if (std::holds_alternative<PhysicalMediaLayout>(layout)) return "physical-media";
  if (std::holds_alternative<FilesystemLayout>(layout)) return "filesystem";
  return "unknown";
}

Layer make_layer(LayerKind kind, std::string id, std::string name, std::uint8_t confidence, bool known,
                 SizeInformation size, LayerLayout layout) {
  Layer layer;
  layer.kind = kind;
  layer.id = std::move(id);
  layer.name = std::move(name);
  layer.known = known;
  layer.confidence = confidence;
  layer.size = size;
  layer.layout = std::move(layout);
  return layer;
}

Layer physical_media_layer(const FormatDescriptor& descriptor, std::uint64_t length) {
  // The catalog lookup may fail; the layer's name then falls back to the article identifier.
  const Article* article = find_article(descriptor.article);
  DiskLayout disk;
  disk.article = std::string(descriptor.article);
  if (descriptor.geometry) {
    const DiskDescriptor& g = *descriptor.geometry;
    disk.sector_size = g.sector_size;
    disk.cylinders = g.cylinders;
    disk.sides = g.sides;
    disk.sector_layout = FixedSectorLayout{g.sectors_per_track};
    disk.total_sectors = std::uint64_t{g.cylinders} * g.sides * g.sectors_per_track;  // three u32: no overflow
  } else {
    // A descriptor without fixed geometry leaves every disk field absent apart from the article.
    disk.sector_layout = UnknownSectorLayout{};
  }
  return make_layer(LayerKind::PhysicalMedia, std::string(descriptor.article),
                    article ? std::string(article->name) : std::string(descriptor.article), 100, true,
                    SizeInformation{length, geometry_size(descriptor)}, PhysicalMediaLayout{std::move(disk)});
}

// Without a descriptor there is neither an expected size nor disk details, only the article and
// the bytes present.
Layer physical_media_layer_of(const Article& article, std::optional<std::uint64_t> current) {
  return make_layer(LayerKind::PhysicalMedia, std::string(article.id), std::string(article.name), 100, true,
                    SizeInformation{current, std::nullopt}, PhysicalMediaLayout{});
}

Layer unknown_filesystem_layer() {
  return make_layer(LayerKind::Filesystem, "unknown", "Unknown filesystem", 0, false, SizeInformation{},
                    FilesystemLayout{});
}

Identification identify_report(ProbeSource& source, const std::optional<std::string>& name,
                               std::span<const Layer> outer_layers, std::uint64_t device_number, bool modified) {
  Identification out;
  out.modified = modified;
  // Outer layers are copied first so the report stays outermost first.
  out.layers.assign(outer_layers.begin(), outer_layers.end());
  const std::uint64_t length = source.len();

  // A head that cannot be read is judged as an empty one; recognition then says what it saw.
  ProbeInput input;
  input.size = length;
  input.name = name;
  if (Result<std::vector<std::uint8_t>> head = source.read_prefix(PROBE_HEAD_BYTES)) input.head = std::move(*head);

  // Only archive layers produce an evidence line; the path is absent when the archive handle has
  // no recoverable name.
  for (const Layer& outer : outer_layers) {
    if (const ArchiveLayout* a = std::get_if<ArchiveLayout>(&outer.layout))
      out.evidence.push_back(format_text("loaded '{}' from {} archive {}", a->entry_name, outer.id, quoted_name(a->path)));
  }

  ImageRecognition recognition = recognize_image_format(content_probed_adapters(), input);
  // Without a winning format no descriptor exists, so there is no physical-media layer, only an
  // unknown image and an unknown filesystem.
  if (NoWinner* none = std::get_if<NoWinner>(&recognition)) {
    append(out.evidence, std::move(none->evidence));
    out.layers.push_back(unknown_image_layer(length));
    out.layers.push_back(unknown_filesystem_layer());
    return out;
  }
  // A refused format still names its descriptor, so its image and physical-media layers are
  // reported, though its contents are never walked.
  if (RecognizedRefusal* refusal = std::get_if<RecognizedRefusal>(&recognition)) {
    append(out.evidence, std::move(refusal->evidence));
    out.evidence.push_back(format_text("recognized '{}' but refused it: {}", refusal->descriptor->id, refusal->reason));
    out.layers.push_back(image_layer(*refusal->descriptor, refusal->confidence, length));
    out.layers.push_back(physical_media_layer(*refusal->descriptor, length));
    out.layers.push_back(unknown_filesystem_layer());
    return out;
  }

  // The other outcomes have returned above; std::get throws bad_variant_access if recognition
  // holds anything but a claim.
  RecognizedClaim& claim = std::get<RecognizedClaim>(recognition);
  const FormatDescriptor& descriptor = claim.adapter->descriptor();
  append(out.evidence, std::move(claim.evidence));
  out.evidence.push_back(format_text("image format '{}' declares authoritative {} layer", descriptor.id,
                                     layer_text(descriptor.authoritative_layer_block)));
  out.evidence.push_back(
      format_text("device {} has active {} layer", device_number, layer_text(descriptor.active_layer_block)));
  out.layers.push_back(image_layer(descriptor, claim.confidence, length));
  out.layers.push_back(physical_media_layer(descriptor, length));

  // The adapter receives the evidence list and may add its own lines before the findings are
  // reported.
  Result<std::vector<FilesystemFinding>> findings = claim.adapter->identify(source, out.evidence);
  // A failed walk is told as an evidence line, never returned as an error.
  if (!findings) {
    out.evidence.push_back(format_text("{} contents not walked: {}", descriptor.id, display_error(findings.error())));
    out.layers.push_back(unknown_filesystem_layer());
    return out;
  }
  if (findings->empty()) {
    out.layers.push_back(unknown_filesystem_layer());
    return out;
  }
  // Computed once for all findings; it describes the whole medium, not any single filesystem.
  const std::optional<std::uint64_t> geometry_bytes = geometry_size(descriptor);
  for (FilesystemFinding& finding : *findings) {
    append(out.evidence, std::move(finding.evidence));
    out.evidence.push_back(format_text("filesystem '{}' is a decoded view of device {}", finding.id, device_number));
    out.layers.push_back(make_layer(LayerKind::Filesystem, std::move(finding.id), std::move(finding.name),
                                    finding.confidence, true,
                                    SizeInformation{finding.length, finding.offset == 0 ? geometry_bytes : std::nullopt},
                                    FilesystemLayout{finding.offset, finding.length}));
  }
  return out;
}

Identification archive_identify_layer(const OpenedArchive& opened) {
  // The archive layer carries no layout, and its size is the reader's size; the entry count comes
  // from the index already read, so nothing is probed here.
  const ArchiveReader& reader = *opened.archive.reader;
  Identification out;
  out.layers.push_back(make_layer(LayerKind::Archive, std::string(reader.info().name), std::string(reader.info().title),
                                  100, true, SizeInformation{reader.size(), std::nullopt}));
  out.evidence.push_back(format_text("read the {} index: {} entries", reader.info().title, reader.entries().size()));
  return out;
}

// The layer's size is the whole archive's, while the entry's compressed and uncompressed sizes go
// into its layout.
Layer archive_entry_layer(const ArchiveMemberOrigin& origin) {
  return make_layer(LayerKind::Archive, origin.format_name, origin.format_title, 100, true,
                    SizeInformation{origin.archive_size, std::nullopt},
                    ArchiveLayout{origin.compressed_size, origin.entry_size, origin.entry_name, origin.archive_name});
}

std::vector<Layer> archive_entry_layers(std::span<const ArchiveMemberOrigin> origins) {
  std::vector<Layer> layers;
  for (const ArchiveMemberOrigin& origin : origins) layers.push_back(archive_entry_layer(origin));
  return layers;
}

Identification discovery_identify(const Discovery& discovery) {
  // An archive discovery is reported from its index alone; only a disk discovery is probed.
  if (const auto* archive = std::get_if<OpenedArchive>(&discovery)) return archive_identify_layer(*archive);
  const OpenedArtifact& a = std::get<DiskDiscovery>(discovery).artifact;
  // The probe source reads the claimed span of the spool or file from base for size bytes, and the
  // report is never marked modified.
  ClaimedProbeSource source(a.spool, a.file, a.base, a.size);
  return identify_report(source, a.image_path, archive_entry_layers(a.origins), kIdentificationDeviceNumber, false);
}

}  // namespace kolvatine
