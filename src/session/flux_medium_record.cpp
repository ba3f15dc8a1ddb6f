/*
 * Loads flux recordings, from one container or from a declared collection of stream members, into
 * records that hold a drive profile, a presentation ladder and the files they read. Both loads
 * first resolve the declared device's profile and refuse before reading if it has none. Later
 * verbs climb the ladder on demand: the bytestream and sector layer are kept once made, so repeat
 * calls reuse them. Byte-plane verbs are refused with a message naming the verb and the medium.
 */
#include "session/flux_medium_record.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "common/format_text.hpp"
#include "common/path.hpp"
#include "io/claimed_probe_source.hpp"

namespace kolvatine {

namespace {

std::string flux_name(const FluxMediumRecord& m) {
  // A collection load never sets a container name, so its media fall back to this wording.
  return m.container_name ? format_text("'{}'", *m.container_name)
                          : std::string("this flux medium (loaded from a declared collection)");
}

}  // namespace

Error flux_byte_plane_refusal(std::string_view verb, const FluxMediumRecord& medium) {
  // The error carries the format spelling along with the Unsupported category.
  return invalid_image_error_owned(
      ErrorCategory::Unsupported, medium.format_spelling,
      format_text("'{}' addresses a byte plane and {} holds a flux medium, whose recording is pulses in an exact "
                  "rotational frame (P13): its content is reached through the presentation ladder — bitstream(), "
                  "bytestream(), and the namespace door of the direct partition it bears",
                  verb, flux_name(medium)));
}

DeviceType flux_device_type(const FluxMediumRecord& m) {
  // Every flux medium is typed as a floppy; the stored index picks the row.
  return DeviceType{static_cast<std::uint8_t>(DeviceClass::Floppy), m.device_index};
}

const Article& flux_article(const FluxMediumRecord& m) {
  // The article comes from the ladder profile's article id if it resolves, then from the device
  // type row, then from the default 5.25-inch soft-sectored article.
  if (m.ladder.profile) {
    if (const Article* article = find_article(m.ladder.profile->article_id)) return *article;
  }
  const DeviceTypeRecord* row = find_device_type_record(flux_device_type(m));
  return row ? *row->article : kArticleFlexible525Soft;
}

namespace {

// The drive profile of the declared device, or the refusal naming what it was wanted for.
Result<const DriveProfile*> declared_profile(DeviceType device, std::string_view profile_use) {
  const DeviceTypeRecord* row = find_device_type_record(device);
  // Both a device row and its flux path are required; a row without a flux path is refused like an
  // unknown device.
  const DriveProfile* profile = row && row->flux_path ? find_drive_profile(*row->flux_path) : nullptr;
  if (!profile)
    return fail_io(ErrorCategory::Unsupported, format_text("a {} claims no flux path, so no profile can {} against it",
                                                           device_type_spelling(device), profile_use));
  return profile;
}

// A record of everything but its container name, held files and ladder, over `size` bytes of
// source read under the caller's own claim.
FluxMediumRecord flux_record(std::string_view format_spelling, std::string_view format_name, std::uint64_t size,
                             DeviceType device, std::vector<std::string> evidence) {
  FluxMediumRecord record;
  record.format_spelling = std::string(format_spelling);
  record.format_name = std::string(format_name);
  record.source_size = size;
  record.device_index = device.index;
  record.evidence = std::move(evidence);
  // The assurance covers the whole source as one readable extent, read-only and verified; the
  // caller claim set here is replaced by the container load.
  record.assurance.observed_bytes = size;
  record.assurance.evidence = record.evidence;
  record.assurance.readable = {ReadableExtent{0, size}};
  record.assurance.access = AccessMode::ReadOnly;
  record.assurance.outcome = AssuranceOutcome::Verified;
  record.assurance.claim = ClaimKind::CallerOpened;
  return record;
}

}  // namespace

Result<FluxMediumRecord> load_flux_container(const FluxContainerLoader& loader, std::string_view format_spelling,
                                             std::string_view format_name, OpenedArtifact artifact, DeviceType device,
                                             std::uint64_t cache_bytes) {
  const DriveProfile* profile = KV_TRY(declared_profile(device, loader.profile_use));
  const std::string name = quoted_name(artifact.artifact_path);
  const std::uint64_t size = artifact.size;
  // The probe source lives only inside this lambda, so the spool it took is released once the
  // loader returns, and only the file is kept.
  FluxContainerLoad load = KV_TRY([&] {
    ClaimedProbeSource source(std::move(artifact.spool), artifact.file, artifact.base, size);
    return loader.load(source, name, *profile, cache_bytes);
  }());
  // Loss lines are appended to the statements before they become the record's evidence, so
  // declared loss shows in identification.
  append_declared_loss_lines(load.statements, "the container", load.loss);

  FluxMediumRecord record = flux_record(format_spelling, format_name, size, device, std::move(load.statements));
  record.container_name = std::move(artifact.artifact_path);
  record.assurance.claim = artifact.caller_handed ? ClaimKind::CallerOpened : ClaimKind::LibraryOpened;
  // The ladder starts with no rungs; bitstream and bytestream are filled on first demand.
  record.ladder = FluxLadder{std::move(load.medium), profile, cache_bytes, nullptr, nullptr};
  record.held_files.push_back(std::move(artifact.file));
  return record;
}

Result<FluxMediumRecord> load_flux_collection(const FluxCollectionLoader& loader, std::string_view format_spelling,
                                              std::string_view format_name, std::vector<CollectionEntry> collection,
                                              DeviceType device, std::uint64_t cache_bytes) {
  const DriveProfile* profile = KV_TRY(declared_profile(device, loader.profile_use));
  std::vector<SharedFile> held;
  const std::vector<std::unique_ptr<CollectionMember>> members =
      KV_TRY(lay_out_stream_members(std::move(collection), held));
  // Several members of one archive ride one file: hold it once.
  std::sort(held.begin(), held.end(),
            [](const SharedFile& a, const SharedFile& b) { return std::less<>()(a.get(), b.get()); });
  held.erase(std::unique(held.begin(), held.end()), held.end());
  // Non-owning views over the members, which stay owned by the local vector.
  std::vector<const CollectionMember*> views;
  views.reserve(members.size());
  for (const auto& member : members) views.push_back(member.get());
  FluxCollectionLoad load = KV_TRY(loader.load(views, *profile, cache_bytes));

  // The size recorded is the loader's total bytes across members, and the claim stays the
  // caller's.
  FluxMediumRecord record =
      flux_record(format_spelling, format_name, load.total_bytes, device, std::move(load.statements));
  record.ladder = FluxLadder{std::move(load.medium), profile, cache_bytes, nullptr, nullptr};
  record.held_files = std::move(held);
  return record;
}

Result<std::shared_ptr<const Bitstream>> flux_bitstream(FluxMediumRecord& medium) {
  return bitstream_rung(medium.ladder);
}

Result<std::shared_ptr<const Bytestream>> flux_bytestream(FluxMediumRecord& medium) {
  return bytestream_rung(medium.ladder);
}

Result<SectorRecognition> flux_sector_layer(FluxMediumRecord& medium) {
  // A kept recognition is returned at once, without climbing the ladder again.
  if (medium.sectors) return *medium.sectors;
  const std::shared_ptr<const Bytestream> bytestream = KV_TRY(flux_bytestream(medium));
  // On a refused bytestream or recognition nothing is stored, so the next call tries again.
  medium.sectors = KV_TRY(recognize_sectors_by_profile(*bytestream, medium.ladder.cache_bytes));
  return *medium.sectors;
}

Identification flux_identification(const FluxMediumRecord& medium) {
  Identification out;
  // The image layer reports the source size with no second size figure.
  out.layers.push_back(make_layer(LayerKind::Image, medium.format_spelling, medium.format_name, 100, true,
                                  SizeInformation{medium.source_size, std::nullopt}));
  out.layers.push_back(physical_media_layer_of(flux_article(medium), std::nullopt));
  out.evidence = medium.evidence;
  return out;
}

}  // namespace kolvatine
