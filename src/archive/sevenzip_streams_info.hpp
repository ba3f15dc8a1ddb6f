// A 7z streams info: the packed streams of an archive, the folders that decode them and how
// each folder's output divides into member streams. Only folders of one coder with one input
// and one output over one packed stream are claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/sevenzip_header_cursor.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct CoderRecord {
  std::vector<std::uint8_t> coder_id;
  std::vector<std::uint8_t> properties;
};

struct SevenZipFolder {
  std::vector<std::uint8_t> coder_id;
  std::vector<std::uint8_t> properties;
  std::optional<std::uint32_t> unpack_crc;  // of the folder's whole output
  std::uint64_t unpack_size = 0;
  std::uint64_t packed_offset = 0;  // absolute, in the archive file
  std::uint64_t packed_size = 0;
};

enum class SevenZipMemberKind : std::uint8_t { StreamWithCrc, Stream, Empty };

// Where one entry's bytes lie: [offset, offset + size) of its folder's output. An empty
// member has no bytes and no folder.
struct SevenZipMember {
  SevenZipMemberKind kind = SevenZipMemberKind::Empty;
  std::uint32_t crc = 0;  // meaningful for StreamWithCrc
  std::size_t folder = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  bool empty() const { return kind == SevenZipMemberKind::Empty; }
  std::optional<std::uint32_t> expected_crc() const {
    if (kind == SevenZipMemberKind::StreamWithCrc) return crc;
    return std::nullopt;
  }
};

struct StreamsInfo {
  std::vector<SevenZipFolder> folders;
  std::vector<SevenZipMember> streams;  // folder by folder, in file order
};

// One folder record.
Result<CoderRecord> parse_coder(HeaderCursor& cursor);

// A streams info from the cursor's position up to and including its closing 0x00; the
// packed streams are bounded by `archive_size`.
Result<StreamsInfo> parse_streams_info(HeaderCursor& cursor, std::uint64_t archive_size);

}  // namespace kolvatine
