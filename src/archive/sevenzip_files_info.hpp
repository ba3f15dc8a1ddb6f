// The files info of a 7z header: the names of the archive's files in order, and which of
// them hold no stream (directories and empty files) or are anti items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/sevenzip_header_cursor.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct FilesInfo {
  std::vector<std::string> names;  // one per file, '\' read as '/'
  std::vector<bool> empty_stream;  // one bit per file
  // One bit per file whose empty-stream bit is set, in file order.
  std::vector<bool> empty_file;
  std::vector<bool> anti;
};

// A files info from the cursor's position up to and including its closing 0x00.
Result<FilesInfo> parse_files_info(HeaderCursor& cursor);

// The names property's bytes (its external flag first), for `files` files.
Result<std::vector<std::string>> parse_names(std::span<const std::uint8_t> block, std::uint64_t files);

}  // namespace kolvatine
