/*
 * Opens archives as read-only media, either on a handle the caller supplies or at a path the
 * library opens under a shared lock. The reader adapter is chosen by format name or, for a path,
 * by file extension. Both routes fill an ArchiveClaim, read the file's size and have the adapter
 * open the index. opened_archive then pairs the claim with an Assurance stating what was read.
 */
#include "open/archive_open.hpp"

#include "archive/archive_adapters.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"
#include "io/handle_name.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

// Longer extensions are never compared with an archive's.
constexpr std::size_t kLongestExtension = 15;

// A known format whose reader is absent from this build is refused as Unsupported.
Result<const ArchiveAdapter*> adapter_for(std::string_view format) {
  const ArchiveAdapter* adapter = find_archive_adapter(format);
  if (!adapter)
    return fail_io(ErrorCategory::Unsupported, format_text("the {} archive reader is not part of this build", format));
  return adapter;
}

// The reader is set on the claim before opened_archive reads it, since the Assurance draws its
// size and entry count from the reader.
Result<OpenedArchive> open_index(ArchiveClaim archive, const ArchiveAdapter& adapter, std::uint64_t size) {
  archive.reader = KV_TRY(adapter.open(archive.file, size));
  return opened_archive(std::move(archive));
}

}  // namespace

// Of the two routes in this file, only load_archive_on_handle sets caller_handed.
ClaimKind archive_claim_kind(const ArchiveClaim& archive) {
  return archive.caller_handed ? ClaimKind::CallerOpened : ClaimKind::LibraryOpened;
}

// The whole archive, from 0 to its size, is declared readable, with access fixed at read-only.
OpenedArchive opened_archive(ArchiveClaim archive) {
  const ArchiveReader& reader = *archive.reader;
  Assurance a;
  a.observed_bytes = reader.size();
  a.evidence = {format_text("read the {} index whole", reader.info().title),
                format_text("the archive declares {} entries", reader.entries().size())};
  a.readable = {ReadableExtent{0, reader.size()}};
  a.access = AccessMode::ReadOnly;
  a.claim = archive_claim_kind(archive);
  return OpenedArchive{std::move(archive), std::move(a)};
}

Error archive_refusal(std::string_view verb, const std::string& name) {
  return unsupported_error(format_text(
      "'{}' addresses a space and {} holds an archive medium, whose vantage is a namespace: an archive records no "
      "scheme, has no volume and no sector to address, and its content is reached through the namespace door of the "
      "direct partition it bears",
      verb, name));
}

const ArchiveFormatInfo* archive_format_for_name(const std::string& path) {
  const std::optional<std::string> extension = lowercase_extension(path);
  // An extension longer than 15 characters is rejected before any comparison. Zip is checked
  // before 7z, and the first match wins.
  if (!extension || extension->size() > kLongestExtension) return nullptr;
  for (const ArchiveFormatInfo* info : {&zip_format_info(), &sevenzip_format_info()})
    for (std::string_view known : info->extensions)
      if (*extension == known) return info;
  return nullptr;
}

Result<OpenedArchive> load_archive_on_handle(SharedFile handle, std::string_view format) {
  const ArchiveAdapter* adapter = KV_TRY(adapter_for(format));
  ArchiveClaim archive;
  // The handle may have no recoverable name; quoted_name then gives the unnamed-medium text in the
  // size error.
  archive.name = recover_handle_name(*handle);
  archive.caller_handed = true;
  auto size = handle->size();
  if (!size)
    return fail_io(ErrorCategory::Io,
                   format_text("cannot read the size of {}: {}", quoted_name(archive.name), size.error().text()));
  archive.file = std::move(handle);
  return open_index(std::move(archive), *adapter, *size);
}

Result<OpenedArchive> discover_archive_at_path(const std::string& path, bool write) {
  // A write request is refused before any file is opened.
  if (write)
    return fail_io(ErrorCategory::ReadOnly,
                   format_text("'{}' is an archive medium, which this release reads and does not write: a write would "
                               "have to be encoded back into the archive's own grammar, and no adapter claims that",
                               path));
  const ArchiveFormatInfo* format = archive_format_for_name(path);
  if (!format)
    return fail_io(ErrorCategory::Unsupported, format_text("'{}' names no archive format this library reads", path));
  const ArchiveAdapter* adapter = KV_TRY(adapter_for(format->name));
  // A reader's claim: other readers are welcome, writers are kept out for as long as it lasts.
  auto opened = os::open_existing(path, false, os::ClaimLock::Shared);
  if (!opened) {
    // A lock conflict is reported as Locked, separately from other open failures.
    if (opened.error().locked)
      return fail_io(ErrorCategory::Locked, format_text("cannot lock '{}': another process holds write access", path));
    return fail_io(ErrorCategory::Io, format_text("failed to open '{}': {}", path, opened.error().error.text()));
  }
  ArchiveClaim archive;
  archive.name = path;
  archive.file = std::move(*opened);
  auto size = archive.file->size();
  if (!size) return fail_io(ErrorCategory::Io, format_text("failed to stat '{}': {}", path, size.error().text()));
  return open_index(std::move(archive), *adapter, *size);
}

}  // namespace kolvatine
