// The index a 7z header describes: the archive's entries in file order, where each entry's
// bytes lie, and the folders those bytes are decoded from.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/sevenzip_header_cursor.hpp"
#include "archive/sevenzip_streams_info.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct SevenZipIndex {
  std::vector<ArchiveEntry> entries;
  std::vector<SevenZipMember> members;  // members[i] describes entries[i]
  std::vector<SevenZipFolder> folders;
};

// A header whose leading 0x01 has been read, up to and including its closing 0x00.
Result<SevenZipIndex> parse_7z_header(HeaderCursor& cursor, std::uint64_t archive_size);

}  // namespace kolvatine
