// The space a partition composes: an addressed extent, or none, and exactly one namespace
// vantage (a catalog, a FAT volume over the medium, or the refusal met when it was composed).
// A space is composition, not state: it is composed again for every verb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "session/medium.hpp"
#include "session/volume_verbs.hpp"

namespace kolvatine {

struct SpaceExtent {
  std::optional<std::uint64_t> volume_id;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct FatVantage {
  std::string kind;  // "FAT12" or "FAT16"
  VolumeLabel label;
  VolumePlace place;
};

struct CatalogVantage {
  std::string kind;
  std::unique_ptr<NamespaceCatalog> catalog;
};

using SpaceVantage = std::variant<FatVantage, CatalogVantage, Error>;

struct StorageSpace {
  std::optional<SpaceExtent> extent;
  SpaceVantage vantage;
  // The pooled medium beneath the space.
  PooledMedium* medium = nullptr;
};

inline constexpr const char kFatEvidence[] = "a FAT boot record recognized at the partition's first sector";

// The doors: none where the door does not open for this partition.
std::optional<StorageSpace> filesystem_door(PooledMedium& medium, const Partition& partition);
std::optional<StorageSpace> volume_door(PooledMedium& medium, const Partition& partition);
// The caller's declaration of the namespace, verified by the named reader.
Result<StorageSpace> filesystem_as(PooledMedium& medium, const Partition& partition, std::string_view id);

// Reopens a space for a verb: a declared id is declared again; otherwise the namespace door
// where the record determines a namespace, else the addressable door, else a refusal.
Result<StorageSpace> resolve_door(PooledMedium& medium, const Partition& partition,
                                  const std::optional<std::string>& declared_id);

// The kind of the space's namespace; the stored refusal where it has none.
Result<std::string> storage_space_kind(const StorageSpace& space);

Result<std::optional<VolumeLabel>> storage_space_label(StorageSpace& space);
Result<std::vector<std::string>> storage_space_evidence(StorageSpace& space);
Result<std::vector<Entry>> storage_space_entries(StorageSpace& space, std::string_view path);
Result<std::optional<Entry>> storage_space_stat(StorageSpace& space, std::string_view path);
Result<std::vector<std::uint8_t>> storage_space_read_file(StorageSpace& space, std::string_view path);
// The entry of a file; refuses nothing there, and a directory.
Result<Entry> storage_space_get_file(StorageSpace& space, std::string_view path);
// Refuses a span the space's extent does not hold, before anything is taken for it.
Status check_space_span(const StorageSpace& space, std::uint64_t offset, std::uint64_t length);
Status storage_space_read_at(StorageSpace& space, std::uint64_t offset, std::span<std::uint8_t> buffer);
Status storage_space_write_at(StorageSpace& space, std::uint64_t offset, std::span<const std::uint8_t> data);
// Gathering a load's collection and taking a load source are an archive's; every vantage here
// refuses them by name.
Status storage_space_files(StorageSpace& space);
Status file_source(StorageSpace& space, std::string_view path);
Status file_discover(StorageSpace& space, std::string_view path);

// The namespace's writing verbs: a FAT volume over a medium writes (buffered until commit);
// every catalog is read-only here.
Status storage_space_write_file(StorageSpace& space, std::string_view path, std::span<const std::uint8_t> contents);
Status storage_space_resize_file(StorageSpace& space, std::string_view path, std::uint64_t size);
Status storage_space_make_directory(StorageSpace& space, std::string_view path);

// File verbs, by the vantage the file was found through.
Status file_write_at(StorageSpace& space, std::string_view path, std::uint64_t offset,
                     std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> file_bytes(StorageSpace& space, std::string_view path);
Status check_file_span(StorageSpace& space, std::string_view path, std::uint64_t offset, std::uint64_t length);
Status file_read_at(StorageSpace& space, std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer);

}  // namespace kolvatine
