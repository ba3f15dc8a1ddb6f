// The archive model every archive grammar implements: an opened index over the archive's file,
// whose entries are named in archive order and whose members are made readable as spans of the
// archive itself (stored members) or of a private spool holding the decoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "archive/member_span.hpp"  // MemberSpan: where an opened member's bytes lie
#include "os/file_handle.hpp"

namespace kolvatine {

// One grammar's static description.
struct ArchiveFormatInfo {
  std::string_view name;                         // "zip", "7z"
  std::string_view title;                        // "ZIP archive", "7z archive"
  std::span<const std::string_view> extensions;  // without the dot
};

const ArchiveFormatInfo& zip_format_info();
const ArchiveFormatInfo& sevenzip_format_info();

// One named entry of an index.
struct ArchiveEntry {
  // None where the grammar cannot attribute packed bytes to this one entry.
  std::optional<std::uint64_t> compressed_size;
  // '/' separates components; a zip directory keeps its trailing '/'.
  std::string name;
  std::uint64_t size = 0;  // uncompressed
  bool is_directory = false;
  bool operator==(const ArchiveEntry&) const = default;
};

// An opened archive index. It is shared by the medium, its namespace and every file source
// taken from it, so every operation may be called from any holder at any time: implementations
// keep no state that one call leaves for the next (or guard it themselves).
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  virtual const ArchiveFormatInfo& info() const = 0;
  // The archive file's size as measured at open.
  virtual std::uint64_t size() const = 0;
  // The index in the grammar's own directory order.
  virtual std::span<const ArchiveEntry> entries() const = 0;
  // Makes one entry's bytes readable. A span never reaches past the end of its file.
  virtual Result<MemberSpan> open_member(std::size_t index) const = 0;
  // Decodes (or, stored, reads) one entry straight into `out`, which holds exactly its size,
  // checking it as open_member would: true when done, with every refusal open_member would give;
  // false, with nothing done, where the grammar makes this entry readable only through
  // open_member.
  virtual Result<bool> decode_member_into(std::size_t index, std::span<std::uint8_t> out) const {
    (void)index;
    (void)out;
    return false;
  }
  // Makes several entries' bytes readable at once: one span per requested index, in the order
  // requested. The first refusal fails the whole request and leaves no spool behind.
  virtual Result<std::vector<MemberSpan>> gather_members(std::span<const std::size_t> indices) const = 0;
};

using SharedArchiveReader = std::shared_ptr<const ArchiveReader>;

// The reader of one grammar; adapters hold no state.
class ArchiveAdapter {
 public:
  virtual ~ArchiveAdapter() = default;
  virtual const ArchiveFormatInfo& info() const = 0;
  // Reads and validates the whole index of the archive `file` of `size` bytes.
  virtual Result<SharedArchiveReader> open(SharedFile file, std::uint64_t size) const = 0;
};

// "failed to read archive: {}" (io), with the platform's text.
std::unexpected<Error> archive_read_failure(const OsError& error);
// Fills `buffer` from the archive at `offset`, repeating partial reads; a read of nothing before
// the buffer is full, or a platform failure, is refused "failed to read archive: {}" (io).
Status read_archive_bytes_into(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer);
// The same into a new buffer of `length` bytes; the caller bounds `length` before asking.
Result<std::vector<std::uint8_t>> read_archive_bytes(const FileHandle& file, std::uint64_t offset,
                                                     std::size_t length);

}  // namespace kolvatine
