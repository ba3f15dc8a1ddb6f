// A flux recording loaded from a container, and the verbs the medium's dispatch calls for this
// kind: its presentation ladder, climbed on demand and kept, its identity, and the refusal of
// every byte-plane verb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/articles.hpp"
#include "catalog/device_types.hpp"
#include "catalog/format_registry.hpp"
#include "common/error.hpp"
#include "flux/ladder/flux_ladder.hpp"
#include "open/assurance.hpp"
#include "open/discovery.hpp"
#include "open/identification.hpp"

namespace kolvatine {

struct FluxMediumRecord {
  std::optional<std::string> container_name;
  std::string format_spelling;
  std::string format_name;
  std::uint64_t source_size = 0;
  std::uint8_t device_index = 0;  // into the floppy table
  std::vector<std::string> evidence;
  Assurance assurance;
  // The medium, its declared drive profile, the load's cache bound (every layer climbed from
  // the medium is opened with it) and the rungs kept once climbed.
  FluxLadder ladder;
  // The artifacts read, held so their claims last exactly as long as the medium.
  std::vector<SharedFile> held_files;
  // The sector layer the CBM DOS door recognized over the kept bytestream, kept once it was.
  std::optional<SectorRecognition> sectors;
};

// Loads one container artifact with the format's loader, against the drive profile of `device`:
// the caller's own handle, or an archive member riding the archive's claim. The artifact's
// claim is kept by the record (its spool, read whole here, is not); on a refusal it is dropped.
// The medium is named by the artifact path, and its claim is the caller's exactly when the
// artifact was handed over.
Result<FluxMediumRecord> load_flux_container(const FluxContainerLoader& loader, std::string_view format_spelling,
                                             std::string_view format_name, OpenedArtifact artifact, DeviceType device,
                                             std::uint64_t cache_bytes);

// The medium's kept bitstream and bytestream, each materialized on first demand through the
// medium's profile (the bytestream climbing the bitstream first); a refused rung keeps nothing.
Result<std::shared_ptr<const Bitstream>> flux_bitstream(FluxMediumRecord& medium);
Result<std::shared_ptr<const Bytestream>> flux_bytestream(FluxMediumRecord& medium);
// The medium's kept sector layer, recognized on first demand over its kept bytestream by its
// profile's family.
Result<SectorRecognition> flux_sector_layer(FluxMediumRecord& medium);

// The refusal of a verb that addresses a byte plane, naming the verb and the medium.
Error flux_byte_plane_refusal(std::string_view verb, const FluxMediumRecord& medium);

// The floppy type it was loaded under, and that row's article.
DeviceType flux_device_type(const FluxMediumRecord& medium);
const Article& flux_article(const FluxMediumRecord& medium);

// Its identity: the container's layer and the article of its drive profile.
Identification flux_identification(const FluxMediumRecord& medium);

}  // namespace kolvatine
