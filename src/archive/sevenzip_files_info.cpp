/*
 * Parses the files-info part of a 7z header into a FilesInfo. parse_files_info walks property
 * records, each an id and a declared size, until a zero id, filling the empty-stream, empty-file
 * and anti bit vectors and handing the names record to parse_names. Each record ends at its
 * declared size, whatever its reader consumed.
 */
#include "archive/sevenzip_files_info.hpp"

#include <algorithm>

#include "archive/sevenzip_refusal.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kEnd = 0x00;
constexpr std::uint64_t kEmptyStream = 0x0E;
constexpr std::uint64_t kEmptyFile = 0x0F;
constexpr std::uint64_t kAnti = 0x10;
constexpr std::uint64_t kNames = 0x11;

std::uint64_t count_set(const std::vector<bool>& bits) {
  return static_cast<std::uint64_t>(std::count(bits.begin(), bits.end(), true));
}

// Names are decoded leniently and then given forward slashes, so a stored a\b reads as a/b.
std::string finish_name(const std::vector<char16_t>& units) {
  std::string name = decode_utf16_lossy(units);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

Result<std::vector<std::string>> parse_names(std::span<const std::uint8_t> block, std::uint64_t files) {
  if (block.empty()) return sevenzip_refusal("the names block declares no content");
  if (block[0] != 0) return sevenzip_unsupported("names held in an external stream");
  const std::span<const std::uint8_t> data = block.subspan(1);
  if (data.size() % 2 != 0) return sevenzip_refusal("the names block is not whole UTF-16 units");

  // Names past the number of files are counted but not kept: such a block is refused anyway,
  // and the refusal names how many it held.
  std::vector<std::string> names;
  std::uint64_t count = 0;
  std::vector<char16_t> units;
  // Names are little-endian UTF-16 units, each ended by a zero unit: after the leading 0x00 flag,
  // bytes 61 00 00 00 62 00 00 00 yield the two names "a" and "b".
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit != 0) {
      units.push_back(unit);
      continue;
    }
    if (count < files) names.push_back(finish_name(units));
    ++count;
    units.clear();
  }
  if (!units.empty()) return sevenzip_refusal("the last name is unterminated");
  if (count != files) return sevenzip_refusal(format_text("the names block holds {} names for {} files", count, files));
  return names;
}

Result<FilesInfo> parse_files_info(HeaderCursor& cursor) {
  const std::uint64_t files = KV_TRY(cursor.read_count());
  FilesInfo info;
  // Without an empty-stream record, every file is taken to hold a stream.
  info.empty_stream.assign(static_cast<std::size_t>(files), false);
  std::optional<std::vector<std::string>> names;
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    if (id == kEnd) break;
    const std::uint64_t size = KV_TRY(cursor.read_count());
    // read_count kept size within the bytes left, so end lies inside the header.
    const std::size_t end = cursor.position() + static_cast<std::size_t>(size);
    switch (id) {
      case kEmptyStream:
        info.empty_stream = KV_TRY(cursor.read_bit_vector(files));
        break;
      case kEmptyFile:
        // The empty-file and anti vectors hold one bit per file already marked empty-stream, so
        // their length depends on the empty-stream record having been read before them.
        info.empty_file = KV_TRY(cursor.read_bit_vector(count_set(info.empty_stream)));
        break;
      case kAnti:
        info.anti = KV_TRY(cursor.read_bit_vector(count_set(info.empty_stream)));
        break;
      case kNames: {
        const std::span<const std::uint8_t> block = cursor.rest().first(static_cast<std::size_t>(size));
        names = KV_TRY(parse_names(block, files));
        cursor.seek(end);
        break;
      }
      default:
        break;  // times, attributes and the like are skipped whole
    }
    if (cursor.position() > end) return sevenzip_refusal("a files property overran its declared size");
    // Seeking to end skips any unread rest of the record, such as the whole of an unrecognised
    // property.
    cursor.seek(end);
  }
  if (!names) return sevenzip_refusal("the archive names none of its files");
  info.names = std::move(*names);
  return info;
}

}  // namespace kolvatine
