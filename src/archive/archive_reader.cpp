/*
 * Holds the static descriptions of the two archive grammars, and the helpers that read raw archive
 * bytes and turn any platform read failure into a single io refusal naming the platform's text.
 */
#include "archive/archive_reader.hpp"

#include <array>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::array<std::string_view, 1> kZipExtensions{"zip"};
constexpr std::array<std::string_view, 1> kSevenZipExtensions{"7z"};
// Each description's extension span points at a namespace-scope array, so it stays valid for the
// whole program and the accessors below can hand out references.
constexpr ArchiveFormatInfo kZip{"zip", "ZIP archive", kZipExtensions};
constexpr ArchiveFormatInfo kSevenZip{"7z", "7z archive", kSevenZipExtensions};

}  // namespace

const ArchiveFormatInfo& zip_format_info() { return kZip; }
const ArchiveFormatInfo& sevenzip_format_info() { return kSevenZip; }

std::unexpected<Error> archive_read_failure(const OsError& error) {
  return fail_io(ErrorCategory::Io, format_text("failed to read archive: {}", error.text()));
}

Status read_archive_bytes_into(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (auto read = read_exact_at(file, offset, buffer); !read) return archive_read_failure(read.error());
  return {};
}

Result<std::vector<std::uint8_t>> read_archive_bytes(const FileHandle& file, std::uint64_t offset,
                                                     std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  KV_CHECK(read_archive_bytes_into(file, offset, bytes));
  return bytes;
}

}  // namespace kolvatine
