// Files taken out of an archive's namespace as a load's sources: each rides the claim of the
// archive it came from, with its bytes already made readable, so a load opens nothing again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_kept_member.hpp"
#include "archive/archive_reader.hpp"
#include "archive/member_span.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// An archive opened under a claim: its name, the claimed file, the index read from it, and the
// member its namespace opened last. Every namespace and source of the archive shares these.
struct ArchiveClaim {
  // The path, or none where a handed-over handle has no recoverable name.
  std::optional<std::string> name;
  SharedFile file;
  SharedArchiveReader reader;
  std::shared_ptr<KeptMember> kept = std::make_shared<KeptMember>();
  bool read_only = true;
  bool caller_handed = false;
};

// Where a file source's bytes came from.
struct ArchiveMemberOrigin {
  std::uint64_t archive_size = 0;
  std::optional<std::uint64_t> compressed_size;
  std::uint64_t entry_size = 0;
  std::string format_name;   // "zip", "7z"
  std::string format_title;  // "ZIP archive", "7z archive"
  std::string entry_name;    // as stored
  std::optional<std::string> archive_name;
  bool operator==(const ArchiveMemberOrigin&) const = default;
};

struct FileSource {
  ArchiveMemberOrigin origin;
  SharedFile file;  // the archive's: the claim the source rides
  MemberSpan span;
  bool read_only = true;
  bool caller_handed = false;
};

ArchiveMemberOrigin archive_member_origin(const ArchiveClaim& archive, std::size_t index);

// The first entry stored under exactly `name` (no normalisation; a trailing '/' counts), opened.
// A directory is refused (is-directory) and no match (not-found); the reader's refusals pass.
Result<FileSource> entry_file_source(const ArchiveClaim& archive, std::string_view name);

// Every file whose stored name begins with `path` (trimmed of '/' at both ends) and a '/',
// every file of the archive for an empty path, opened together in archive order. Nothing
// found is refused (not-found), naming the path as given and the archive.
Result<std::vector<FileSource>> gather_file_sources(const ArchiveClaim& archive, std::string_view path);

}  // namespace kolvatine
