/*
 * Turns archive entries into file sources that carry the claim's file handle, its read-only and
 * caller-handed flags, and an origin record built from the reader's index and format info. A
 * single entry is found by its exact stored name and opened through the claim's shared kept
 * member, so a later namespace read of that same entry decodes nothing again. A gathered set is
 * opened by the reader in one call, and its spans are paired with the indices by position.
 */
#include "archive/archive_file_source.hpp"

#include "archive/archive_namespace.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"

namespace kolvatine {

namespace {

FileSource file_source_of(const ArchiveClaim& archive, std::size_t index, MemberSpan span) {
  return FileSource{archive_member_origin(archive, index), archive.file, std::move(span), archive.read_only,
                    archive.caller_handed};
}

}  // namespace

ArchiveMemberOrigin archive_member_origin(const ArchiveClaim& archive, std::size_t index) {
  const ArchiveEntry& entry = archive.reader->entries()[index];
  const ArchiveFormatInfo& info = archive.reader->info();
  return ArchiveMemberOrigin{archive.reader->size(), entry.compressed_size, entry.size, std::string(info.name),
                             std::string(info.title), entry.name, archive.name};
}

Result<FileSource> entry_file_source(const ArchiveClaim& archive, std::string_view name) {
  const std::size_t index = KV_TRY(find_file_entry(*archive.reader, name));
  // Opening through the shared kept member replaces whatever member the claim's namespaces held
  // last.
  MemberSpan span = KV_TRY(archive.kept->open(*archive.reader, index));
  return file_source_of(archive, index, std::move(span));
}

Result<std::vector<FileSource>> gather_file_sources(const ArchiveClaim& archive, std::string_view path) {
  // Entry names are never walked like host paths, here as in every namespace path.
  KV_CHECK(split_catalog_path(path));
  // Trimming turns "/docs/" into "docs", which members_under_prefix matches as "docs/..."; an
  // empty or all-slash path becomes empty and selects every file.
  std::string_view prefix = path;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::vector<std::size_t> indices = members_under_prefix(archive.reader->entries(), prefix);
  if (indices.empty())
    return fail(archive_error_owned(ErrorCategory::NotFound, archive.reader->info().name,
                                    format_text("'{}' names no files in {}: there is nothing to gather", path,
                                                quoted_name(archive.name))));
  std::vector<MemberSpan> spans = KV_TRY(archive.reader->gather_members(indices));
  // Spans are paired with indices by position, so a count that differs would give a source another
  // entry's origin.
  if (spans.size() != indices.size())
    return fail(archive_error(ErrorCategory::InvalidImage, archive.reader->info().name,
                              "an entry produced no source"));
  std::vector<FileSource> sources;
  sources.reserve(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k)
    sources.push_back(file_source_of(archive, indices[k], std::move(spans[k])));
  return sources;
}

}  // namespace kolvatine
