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

// An archive discovery joins this variant when archives are read.
using Discovery = std::variant<DiskDiscovery>;

// The recovery journal beside an artifact: the artifact path with ".kolvatine-recovery" appended.
std::string journal_path_for(const std::string& artifact_path);

// The question of a path: an archive by its extension, else a disk image recognised by content
// with its open-time assurance. A P64 file is refused: its family is loaded by declaration.
Result<Discovery> discover_media(const std::string& path, bool writable);

// A block-image load on a handle the caller handed over (duplicated, never locked by us).
Result<DiskDiscovery> open_handed_over(SharedFile handle, const FormatDeclaration& declaration);

// Opens the artifact's image (recognised, or as declared) and computes its assurance.
Result<DiskDiscovery> identify_and_open(OpenedArtifact artifact, std::optional<std::string> journal_path,
                                        const FormatDeclaration* declaration);

std::string discovery_name(const Discovery& discovery);

// The article a discovery's format or settled device type carries.
const Article& discovery_article(const DiskDiscovery& discovery);

}  // namespace kolvatine
