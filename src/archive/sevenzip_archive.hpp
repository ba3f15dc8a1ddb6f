// The 7z grammar: archives whose folders each hold one copy, LZMA or LZMA2 coder over one
// packed stream. Opening reads the signature header and the whole header (decoding it first
// when it is stored coded) into an index; members are taken out by sevenzip_extraction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/sevenzip_header_cursor.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Headers, plain or decoded, are bounded at 16 MiB.
inline constexpr std::uint64_t kSevenZipHeaderBound = 16'777'216;

const ArchiveAdapter& sevenzip_adapter();

// Reads the index of the archive `file` of `size` bytes. Refusals are 7z archive errors
// (invalid-image unless they say otherwise); read failures "failed to read archive: {}" (io).
Result<SharedArchiveReader> open_7z(SharedFile file, std::uint64_t size);

// Reads the streams info that follows a 0x17 and decodes the one folder it describes.
Result<std::vector<std::uint8_t>> decode_coded_header(const SharedFile& file, std::uint64_t archive_size,
                                                      HeaderCursor& cursor);

}  // namespace kolvatine
