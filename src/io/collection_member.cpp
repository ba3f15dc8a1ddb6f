/*
 * Reads a collection member whole into a new vector from a file handle, and gives OpenedFileMember
 * its read_all through that helper.
 */
#include "io/collection_member.hpp"

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/opened_file_member.hpp"

namespace kolvatine {

Result<std::vector<std::uint8_t>> read_member_bytes(const std::string& name, const FileHandle& file,
                                                    std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return std::vector<std::uint8_t>();
  auto refuse = [&](const OsError& error) {
    return fail_io(ErrorCategory::Io, format_text("failed to read '{}': {}", name, error.text()));
  };
  // A size that does not fit size_t on this platform is refused as EFBIG before any allocation is
  // tried.
  const auto count = checked_cast<std::size_t>(size);
  if (!count) return refuse(OsError::from_errno(EFBIG));
  std::vector<std::uint8_t> bytes(*count);
  if (auto got = read_exact_at(file, offset, bytes); !got) return refuse(got.error());
  return bytes;
}

Result<std::vector<std::uint8_t>> OpenedFileMember::read_all() const {
  // Reads from offset 0, so the member is the first len_ bytes of its file.
  return read_member_bytes(name_, *file_, 0, len_);
}

}  // namespace kolvatine
