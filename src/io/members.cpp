/*
 * Reads collection members whole into memory. OpenedFileMember reads its own file from offset 0,
 * and read_collection_member reads an archive entry's span from its spool or from the archive
 * file.
 */
#include <fmt/format.h>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "io/member_span.hpp"
#include "io/opened_file_member.hpp"

namespace kolvatine {

namespace {

Result<std::vector<std::uint8_t>> read_whole(const std::string& name, const FileHandle& file, std::uint64_t offset,
                                             std::uint64_t size) {
  if (size == 0) return std::vector<std::uint8_t>();
  auto refuse = [&](const OsError& error) {
    return fail_io(ErrorCategory::Io, fmt::format("failed to read '{}': {}", name, error.text()));
  };
  // A size too large for size_t is refused as EFBIG before the vector is allocated.
  const auto count = checked_cast<std::size_t>(size);
  if (!count) return refuse(OsError::from_errno(EFBIG));
  std::vector<std::uint8_t> bytes(*count);
  if (auto got = read_exact_at(file, offset, bytes); !got) return refuse(got.error());
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> OpenedFileMember::read_all() const { return read_whole(name_, *file_, 0, len_); }

Result<std::vector<std::uint8_t>> read_collection_member(const std::string& entry_name, const FileHandle& archive_file,
                                                         const MemberSpan& span) {
  // When a spool is present it is read instead of the archive file, at the same span offset and
  // size.
  return read_whole(entry_name, span.spool ? *span.spool : archive_file, span.offset, span.size);
}

}  // namespace kolvatine
