// An archive opened under a claim for a discovery or a load: its index read whole, and what
// the open established about it. Archives are read-only media: nothing here ever writes, and
// no claim taken here admits a write.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive_file_source.hpp"
#include "common/error.hpp"
#include "open/assurance.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

struct OpenedArchive {
  ArchiveClaim archive;
  Assurance assurance;
};

// The record of an archive whose index `archive.reader` read: verified, its whole size
// readable, read-only, with the index's two evidence lines.
OpenedArchive opened_archive(ArchiveClaim archive);

// A handle the caller handed over, declared as the archive format `format` ("zip" or "7z"). The
// handle is the claim; it is named for location only.
Result<OpenedArchive> load_archive_on_handle(SharedFile handle, std::string_view format);

// A path whose extension names an archive, opened for reading under a reader's claim; a
// declared intent to write is refused before anything is touched.
Result<OpenedArchive> discover_archive_at_path(const std::string& path, bool write);

// The archive format an artifact name's extension names ("zip", "7z", in any case), or none.
const ArchiveFormatInfo* archive_format_for_name(const std::string& path);

ClaimKind archive_claim_kind(const ArchiveClaim& archive);

// The refusal of a verb that addresses a space, naming the verb and the archive (as refusals
// name media).
Error archive_refusal(std::string_view verb, const std::string& name);

}  // namespace kolvatine
