// An archive read as a medium, and the verbs the medium's dispatch calls for this kind. An
// archive is read-only: its content is reached through the namespace of its direct partition,
// and its entries become the sources of further loads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "filesystem/namespace_catalog.hpp"
#include "io/cached_source.hpp"
#include "open/archive_open.hpp"
#include "open/identification.hpp"

namespace kolvatine {

struct ArchiveMedium {
  OpenedArchive opened;
  // The raw plane: the archive file's own bytes, read ahead.
  std::unique_ptr<CachedSource> source;
  // The archive's shared claim, index and kept member.
  const ArchiveClaim& archive() const { return opened.archive; }
  const std::optional<std::string>& name() const { return opened.archive.name; }
  std::uint64_t size() const { return opened.archive.reader->size(); }
  const Assurance& assurance() const { return opened.assurance; }
};

// The medium an opened archive becomes: its read-ahead source over the archive file, bound by
// `cache_bytes`. Does not fail.
ArchiveMedium finish_archive_medium(OpenedArchive opened, std::uint64_t cache_bytes);

// The raw plane: the archive's own bytes. The span is checked before anything is read.
Status check_archive_raw_read(const ArchiveMedium& medium, std::uint64_t offset, std::uint64_t length);

// Its own layer, from the index already read.
Identification archive_identification(const ArchiveMedium& medium);

// The namespace of its direct partition. Reads nothing; every namespace made over the medium
// shares its claim, its index and the member it opened last.
std::unique_ptr<NamespaceCatalog> archive_namespace(const ArchiveMedium& medium);

}  // namespace kolvatine
