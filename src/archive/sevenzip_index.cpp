/*
 * Reads the top-level sections of a 7z header, keeping the last streams info and files info seen,
 * and at the closing 0x00 joins them into one index. A file marked as having no stream becomes an
 * empty member. Every other file takes the next member stream in order, so entries and members
 * stay equal in length and aligned by index. Archive properties are skipped, additional streams
 * are refused as unsupported, and any other section id is refused as malformed.
 */
#include "archive/sevenzip_index.hpp"

#include <optional>

#include "archive/sevenzip_files_info.hpp"
#include "archive/sevenzip_refusal.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kEnd = 0x00;
constexpr std::uint64_t kArchiveProperties = 0x02;
constexpr std::uint64_t kAdditionalStreams = 0x03;
constexpr std::uint64_t kMainStreamsInfo = 0x04;
constexpr std::uint64_t kFilesInfo = 0x05;

// Walks property records until a zero type; each nonzero type is followed by a byte count, and the
// cursor jumps that many bytes ahead without reading them.
Status skip_archive_properties(HeaderCursor& cursor) {
  for (;;) {
    const std::uint64_t type = KV_TRY(cursor.read_number());
    if (type == 0) return {};
    const std::uint64_t size = KV_TRY(cursor.read_count());
    cursor.seek(cursor.position() + static_cast<std::size_t>(size));
  }
}

// A bit past the end of the vector counts as clear, so a short or absent bit list leaves every
// file it omits without that flag.
bool bit(const std::vector<bool>& bits, std::uint64_t i) { return i < bits.size() && bits[i]; }

Result<SevenZipIndex> build_index(StreamsInfo streams, const FilesInfo& files) {
  SevenZipIndex index;
  std::vector<std::uint64_t> per_folder(streams.folders.size(), 0);
  for (const SevenZipMember& stream : streams.streams) ++per_folder[stream.folder];

  index.entries.reserve(files.names.size());
  index.members.reserve(files.names.size());
  // The anti and empty-file bits exist only for stream-less files, so they are indexed by k rather
  // than i: for files A (no stream), B, C (no stream), A reads bit 0, B takes stream 0 and C reads
  // bit 1.
  std::uint64_t k = 0;   // files met with no stream
  std::size_t j = 0;     // streams used
  for (std::size_t i = 0; i < files.names.size(); ++i) {
    const std::string& name = files.names[i];
    if (bit(files.empty_stream, i)) {
      if (bit(files.anti, k)) return sevenzip_unsupported(format_text("'{}' is an anti-file", name));
      const bool is_directory = !bit(files.empty_file, k);
      index.entries.push_back(ArchiveEntry{std::nullopt, name, 0, is_directory});
      index.members.push_back(SevenZipMember{});
      ++k;
      continue;
    }
    if (j >= streams.streams.size())
      return sevenzip_refusal(format_text("'{}' claims a member the archive does not hold", name));
    const SevenZipMember& stream = streams.streams[j++];
    const SevenZipFolder& folder = streams.folders[stream.folder];
    // Packed bytes belong to one entry only when its folder holds nothing else.
    const std::optional<std::uint64_t> compressed =
        per_folder[stream.folder] == 1 ? std::optional(folder.packed_size) : std::nullopt;
    index.entries.push_back(ArchiveEntry{compressed, name, stream.size, false});
    index.members.push_back(stream);
  }
  index.folders = std::move(streams.folders);
  return index;
}

}  // namespace

Result<SevenZipIndex> parse_7z_header(HeaderCursor& cursor, std::uint64_t archive_size) {
  std::optional<StreamsInfo> streams;
  std::optional<FilesInfo> files;
  for (;;) {
    const std::uint64_t id = KV_TRY(cursor.read_number());
    switch (id) {
      case kEnd: {
        if (!streams) streams.emplace();
        if (!files) return SevenZipIndex{{}, {}, std::move(streams->folders)};
        return build_index(std::move(*streams), *files);
      }
      case kArchiveProperties:
        KV_CHECK(skip_archive_properties(cursor));
        break;
      case kAdditionalStreams:
        return sevenzip_unsupported("an archive carrying additional streams");
      case kMainStreamsInfo:
        streams = KV_TRY(parse_streams_info(cursor, archive_size));
        break;
      case kFilesInfo:
        files = KV_TRY(parse_files_info(cursor));
        break;
      default:
        return sevenzip_refusal("header names unknown section " + hex_id(id));
    }
  }
}

}  // namespace kolvatine
