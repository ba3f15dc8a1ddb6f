// The space a partition composes: an addressed extent, or none, and the namespace it bears
// (any NamespaceCatalog: FAT over the medium, HDOS, CP/M, and the archive namespace and CBM DOS
// as they arrive), or the refusal met when it was composed. A space is composition, not state:
// it is composed again for every verb, and every namespace verb is one call on its catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "flux/c1541/sectors.hpp"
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
  // The pooled medium beneath the space; null for a space over a recording's own layer.
  PooledMedium* medium = nullptr;
  // The layer's extent beneath a space composed over a recording's sector layer; null otherwise.
  std::shared_ptr<Device> layer_extent;
};

// Refuses an id that names no namespace this release reads (rule "unclaimed-namespace").
Status check_namespace_id(std::string_view id);
// The extent a partition record addresses, or none.
std::optional<SpaceExtent> partition_extent(const Partition& partition);
// A declaration over a partition that addresses no extent (rule "partition-no-extent").
Error no_extent_refusal(std::string_view id);
// The namespace the reader `id` names ("fat", "hdos", "cpm" or a "cpm-*" layout), read out of a
// device that holds exactly the volume.
Result<std::unique_ptr<NamespaceCatalog>> open_declared_namespace(std::shared_ptr<Device> volume, std::string_view id);
// Where nothing declares a namespace over a partition (rule "unclaimed-namespace").
Error undeclared_namespace_refusal();

// The doors: none where the door does not open for this partition.
std::optional<StorageSpace> filesystem_door(PooledMedium& medium, const Partition& partition);
std::optional<StorageSpace> volume_door(PooledMedium& medium, const Partition& partition);
// The 1541 sector layer of a flux medium, recognized once and kept in the medium; any other
// kind of medium, and a recording of another family, is refused.
Result<std::shared_ptr<const C1541Sectors>> filesystem_as_record_layer(Medium& medium);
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

// Gathering a load's collection and taking a load source are an archive's; every namespace
// here refuses them by name.
Status storage_space_files(StorageSpace& space);
Status file_source(StorageSpace& space, std::string_view path);
Status file_discover(StorageSpace& space, std::string_view path);

}  // namespace kolvatine
