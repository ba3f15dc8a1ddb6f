/*
 * Builds the layered identification report for each kind of loaded medium and for a disk
 * discovery. A disk medium and a discovery both go through identify_report over a probe source
 * that wraps the raw bytes: a cached source for a loaded disk, a claimed source for a discovery.
 * Archive, authored and flux media are answered from fields their records already hold, as layers
 * marked known with confidence 100. medium_identify checks the variant alternative and sends each
 * kind to its builder.
 */
#include "model/identification.hpp"

#include <fmt/format.h>

#include "io/cached_source.hpp"
#include "io/claimed_probe_source.hpp"
#include "model/medium_verbs.hpp"

namespace kolvatine {

namespace {

// Only the current size is filled; the second size field stays empty. Callers pass std::nullopt
// when the medium states no content size, as the flux path does.
Layer physical_media_of(const Article& article, std::optional<std::uint64_t> current) {
  Layer layer;
  layer.kind = LayerKind::PhysicalMedia;
  layer.id = std::string(article.id);
  layer.name = std::string(article.name);
  layer.known = true;
  layer.confidence = 100;
  layer.size = SizeInformation{current, std::nullopt};
  layer.layout = PhysicalMediaLayout{};
  return layer;
}

}  // namespace

Identification archive_identify_layer(const ArchiveMedium& medium) {
  Identification out;
  Layer layer;
  layer.kind = LayerKind::Archive;
  layer.id = medium.format_spelling;
  layer.name = medium.title;
  layer.known = true;
  layer.confidence = 100;
  layer.size = SizeInformation{medium.size, std::nullopt};
  out.layers.push_back(std::move(layer));
  // The index's entry count is not carried by the archive medium's record yet, so the line
  // that states it is left out rather than written with a count nobody read.
  return out;
}

Identification authored_identification(const AuthoredMedium& medium) {
  Identification out;
  out.layers.push_back(physical_media_of(*medium.article, medium.content_size));
  out.evidence = medium.assurance.evidence;  // the provenance statements
  // A blank article with no content_size reports unmodified without consulting its cache, and the
  // null check covers an authored medium that has no cache.
  out.modified = medium.content_size && medium.cache && medium.cache->is_modified();
  return out;
}

Identification flux_medium_identity(const FluxMediumRecord& medium, const Article& article) {
  Identification out;
  Layer image;
  image.kind = LayerKind::Image;
  image.id = medium.format_spelling;
  image.name = medium.format_name;
  image.known = true;
  image.confidence = 100;
  image.size = SizeInformation{medium.source_size, std::nullopt};
  out.layers.push_back(std::move(image));
  // The image layer goes in first and the physical-media layer second, so the layers run from the
  // container out to the article.
  out.layers.push_back(physical_media_of(article, std::nullopt));
  out.evidence = medium.evidence;
  return out;
}

Identification medium_identify(PooledMedium& pooled) {
  Medium& medium = pooled.medium;
  if (DiskMedium* disk = std::get_if<DiskMedium>(&medium)) {
    CachedProbeSource source(*disk->source);
    // A fresh CachedProbeSource wraps the disk's raw plane for this one call. The modified flag
    // comes from the session cache, not from the probe.
    return identify_report(source, disk->image_path, {}, kIdentificationDeviceNumber, medium_is_modified(medium));
  }
  if (const ArchiveMedium* archive = std::get_if<ArchiveMedium>(&medium)) return archive_identify_layer(*archive);
  if (const AuthoredMedium* authored = std::get_if<AuthoredMedium>(&medium)) return authored_identification(*authored);
  // After the three checks above only FluxMediumRecord remains of the four alternatives, so this
  // std::get matches.
  return flux_medium_identity(std::get<FluxMediumRecord>(medium), medium_article(medium));
}

Identification discovery_identify(const Discovery& discovery) {
  // Precondition: the discovery holds a DiskDiscovery, or std::get throws std::bad_variant_access.
  const DiskDiscovery& disk = std::get<DiskDiscovery>(discovery);
  const OpenedArtifact& a = disk.artifact;
  ClaimedProbeSource source(a.spool, a.file, a.base, a.size);
  // Modified is passed as false because a discovery has no session cache to hold writes.
  return identify_report(source, a.image_path, {}, kIdentificationDeviceNumber, false);
}

}  // namespace kolvatine
