/*
 * Builds the medium an opened archive becomes and answers its dispatch verbs: raw reads go through
 * a read-ahead source over the archive file, identification reuses the opened layer, and each
 * namespace is built over the archive's shared claim.
 */
#include "session/archive_medium.hpp"

#include "archive/archive_namespace.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

ArchiveMedium finish_archive_medium(OpenedArchive opened, std::uint64_t cache_bytes) {
  ArchiveMedium medium;
  const std::uint64_t size = opened.archive.reader->size();
  // The source has no spool, starts at offset 0 and spans the reader's size.
  medium.source = std::make_unique<CachedSource>(opened.archive.file, nullptr, 0, size, cache_bytes);
  medium.opened = std::move(opened);
  return medium;
}

Status check_archive_raw_read(const ArchiveMedium& a, std::uint64_t offset, std::uint64_t length) {
  // Checked against the source's length.
  if (!span_within(offset, length, a.source->len()))
    return fail_io(ErrorCategory::Io, format_text("read past end of image (offset {}, length {})", offset, length));
  return {};
}

Identification archive_identification(const ArchiveMedium& medium) { return archive_identify_layer(medium.opened); }

std::unique_ptr<NamespaceCatalog> archive_namespace(const ArchiveMedium& medium) {
  const ArchiveClaim& archive = medium.archive();
  return std::make_unique<ArchiveNamespace>(archive.reader, archive.file, archive.kept);
}

}  // namespace kolvatine
