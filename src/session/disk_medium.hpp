// A sector image opened under a claim, behind its write-back cache and read-ahead source, and
// the verbs the medium's dispatch calls for this kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/articles.hpp"
#include "catalog/device_types.hpp"
#include "common/error.hpp"
#include "image/container_version.hpp"
#include "image/disk_image.hpp"
#include "image/format_descriptor.hpp"
#include "io/cache.hpp"
#include "io/cached_source.hpp"
#include "open/assurance.hpp"
#include "open/discovery.hpp"
#include "open/geometry.hpp"
#include "open/identification.hpp"
#include "partition/partition.hpp"

namespace kolvatine {

struct DiskMedium {
  std::optional<std::uint64_t> declared_block_size;
  Assurance assurance;
  // The artifact the medium was loaded from (for an image out of an archive, the archive).
  std::optional<std::string> path_text;
  // The image's own name (for an image out of an archive, the entry name).
  std::optional<std::string> image_path;
  // The archives the image was reached through, outermost first; empty for a direct open.
  std::vector<ArchiveMemberOrigin> origins;
  // Where a recovery journal for this artifact lives; none without a path to derive it from,
  // and never for an image read out of an archive member.
  std::optional<std::string> journal_path;
  ReadableNarrowing narrowing;
  std::unique_ptr<DiskImage> image;
  const FormatDescriptor* format = nullptr;
  ContainerVersion container_version;
  std::optional<DeviceType> device_type;
  bool read_only = false;
  ClaimKind claim = ClaimKind::LibraryOpened;
  // The raw plane: the artifact's own bytes.
  std::unique_ptr<CachedSource> source;
  std::unique_ptr<SessionCache> cache;
  // Set by a commit that failed partway; every later verb that writes or reads content is
  // refused with it.
  std::optional<std::string> poison;
  const Article* article = nullptr;
  std::uint64_t cache_bytes = 0;
  bool block_addressed = true;
};

// The disk medium a discovery becomes: its read-ahead source and an empty write-back cache of
// ceil(cache_bytes / 65536) extents (at least one). Does not fail.
DiskMedium disk_medium(DiskDiscovery discovery, std::uint64_t cache_bytes);

// Write authority, asked before every write and before commit.
Status check_write_access(const DiskMedium& medium);
// A poisoned medium refuses every content verb with the failed commit's message.
Status check_poison(const DiskMedium& medium);

// The raw plane: the artifact's own bytes. The span is checked before anything is read.
Status check_disk_raw_read(const DiskMedium& medium, std::uint64_t offset, std::uint64_t length);
// The content through the cache: poison, readable extents and lost sectors first.
Status disk_content_read(DiskMedium& medium, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status disk_content_write(DiskMedium& medium, std::uint64_t offset, std::span<const std::uint8_t> data);

// The partition pool admission reads off the content (through the cache), and the geometry
// the format, the partition table and the boot records settle.
Result<PartitionPool> disk_partition_pool(DiskMedium& medium);
Geometry disk_geometry(DiskMedium& medium, const PartitionPool& pool);

// The report over the raw plane, modified while the cache holds uncommitted writes.
Identification disk_identification(DiskMedium& medium);

}  // namespace kolvatine
