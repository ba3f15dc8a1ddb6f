// What an artifact at a path, or on a handed-over handle, turned out to be: recognised by
// content under a claim that lasts until one load consumes the answer, so nothing is opened
// twice and nothing can change between the question and the load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/articles.hpp"
#include "catalog/device_types.hpp"
#include "catalog/format_registry.hpp"
#include "common/error.hpp"
#include "image/container_version.hpp"
#include "image/disk_image.hpp"
#include "image/format_descriptor.hpp"
#include "io/device.hpp"
#include "open/archive_open.hpp"
#include "open/assurance.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// An artifact opened under a claim, and where its bytes lie.
struct OpenedArtifact {
  SharedFile file;   // the claim (and the handle reads go through)
  SharedFile spool;  // a decoded archive member's private copy; null otherwise
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  AccessMode access = AccessMode::ReadOnly;
  bool caller_handed = false;
  std::optional<std::string> artifact_path;
  std::optional<std::string> image_path;
  // The archives the image was reached through, outermost first: empty for an artifact opened
  // directly, one origin for an archive member.
  std::vector<ArchiveMemberOrigin> origins;
};

struct DiskDiscovery {
  std::optional<std::uint64_t> declared_block_size;
  Assurance assurance;
  OpenedArtifact artifact;
  std::optional<std::string> path_text;
  std::optional<std::string> journal_path;
  ReadableNarrowing narrowing;
  std::unique_ptr<DiskImage> image;
  const FormatDescriptor* format = nullptr;
  ContainerVersion container_version;
  std::optional<DeviceType> device_type;
  bool read_only = false;
};

// A disk image recognised by content, or an archive read by its extension.
using Discovery = std::variant<DiskDiscovery, OpenedArchive>;

// The recovery journal beside an artifact: the artifact path with ".kolvatine-recovery" appended.
std::string journal_path_for(const std::string& artifact_path);

// The question of a path: an archive by its extension, else a disk image recognised by content
// with its open-time assurance. A P64 file is refused: its family is loaded by declaration.
Result<Discovery> discover_media(const std::string& path, bool writable);

// A handle the caller handed over (duplicated, never locked by us) as an opened artifact: its
// access probed, its name recovered for location alone, its size read. Anything but a regular
// file or a block device is refused.
Result<OpenedArtifact> handle_size(SharedFile handle);

// A block-image load on a handle the caller handed over.
Result<DiskDiscovery> open_handed_over(SharedFile handle, const FormatDeclaration& declaration);

// Opens the artifact's image (recognised, or as declared) and computes its assurance.
Result<DiskDiscovery> identify_and_open(OpenedArtifact artifact, std::optional<std::string> journal_path,
                                        const FormatDeclaration* declaration);

std::string discovery_name(const Discovery& discovery);

// One archive member as an opened artifact: it rides the archive's claim and opens nothing; its
// bytes are the member's span, and it is read-only whatever the archive's handle affords.
OpenedArtifact archive_member_source(FileSource source);

// The entry stored under exactly `name`, opened and recognised as a disk image of its own. No
// recovery journal is ever derived from an entry's name.
Result<DiskDiscovery> discover_archive_entry(const ArchiveClaim& archive, std::string_view name);

// The article a discovery's format or settled device type carries.
const Article& discovery_article(const DiskDiscovery& discovery);

// What a discovery of either kind answers, read from what the open already established. An
// archive discovery answers the archive's own facts; its presented size and container kind
// are refused, as an archive medium refuses them.
const Article& discovery_article(const Discovery& discovery);
const Assurance& discovery_assurance(const Discovery& discovery);
std::optional<std::string> discovery_path(const Discovery& discovery);
std::optional<std::string> discovery_image_path(const Discovery& discovery);
Result<std::uint64_t> discovery_size(const Discovery& discovery);
Result<ContainerVersion> discovery_format(const Discovery& discovery);
std::optional<DeviceType> discovery_device_type(const Discovery& discovery);
std::vector<DeviceType> discovery_device_types(const Discovery& discovery);
std::vector<DeviceType> discovery_accepting_devices(const Discovery& discovery);
std::string discovery_image_format(const Discovery& discovery);
std::string discovery_image_format_name(const Discovery& discovery);
std::uint64_t discovery_image_size_bytes(const Discovery& discovery);

}  // namespace kolvatine
