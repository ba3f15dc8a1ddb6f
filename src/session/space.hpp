// The space a partition composes: an addressed extent, or none, and the namespace it bears
// (any NamespaceCatalog: FAT over the medium, HDOS, CP/M, an archive's namespace, and CBM DOS
// as it arrives), or the refusal met when it was composed. A space is composition, not state:
// it is composed again for every verb, and every namespace verb is one call on its catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_file_source.hpp"
#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "open/discovery.hpp"
#include "session/medium.hpp"

namespace kolvatine {

struct SpaceExtent {
  std::optional<std::uint64_t> volume_id;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct StorageSpace {
  std::optional<SpaceExtent> extent;
  // The namespace the space bears, or the refusal met when it was composed.
  Result<std::unique_ptr<NamespaceCatalog>> catalog = fail_io(ErrorCategory::Unsupported, "no namespace composed");
  // The pooled medium beneath the space.
  PooledMedium* medium = nullptr;
};

// The doors: none where the door does not open for this partition.
std::optional<StorageSpace> filesystem_door(PooledMedium& medium, const Partition& partition);
std::optional<StorageSpace> volume_door(PooledMedium& medium, const Partition& partition);
// The caller's declaration of the namespace, verified by the named reader.
Result<StorageSpace> filesystem_as(PooledMedium& medium, const Partition& partition, std::string_view id);

// Reopens a space for a verb: a declared id is declared again; otherwise the namespace door
// where the record determines a namespace, else the addressable door, else a refusal.
Result<StorageSpace> resolve_door(PooledMedium& medium, const Partition& partition,
                                  const std::optional<std::string>& declared_id);

// The namespace the space bears, or the refusal stored when it was composed.
Result<NamespaceCatalog*> namespace_of(StorageSpace& space);
// The kind of the space's namespace; the stored refusal where it has none.
Result<std::string> storage_space_kind(const StorageSpace& space);

// The entry of a file; refuses nothing there, and a directory.
Result<Entry> storage_space_get_file(StorageSpace& space, std::string_view path);

// Refuses a span the space's extent does not hold, before anything is taken for it.
Status check_space_span(const StorageSpace& space, std::uint64_t offset, std::uint64_t length);
Status storage_space_read_at(StorageSpace& space, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status storage_space_write_at(StorageSpace& space, std::uint64_t offset, std::span<const std::uint8_t> data);

// Gathering a load's collection, taking a load's source and opening an entry as an artifact of
// its own are an archive's; every other namespace refuses them by name. Each answer rides the
// archive medium's claim, so nothing is opened again, and every image reached this way is
// read-only.
Result<std::vector<FileSource>> storage_space_files(StorageSpace& space, std::string_view path);
Result<FileSource> file_source(StorageSpace& space, std::string_view path);
Result<Discovery> file_discover(StorageSpace& space, std::string_view path);

}  // namespace kolvatine
