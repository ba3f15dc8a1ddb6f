// Taking members out of a 7z archive: an empty member is an empty span, a member of a copy
// folder a span of the archive itself, and a member of an LZMA or LZMA2 folder is decoded
// into a private spool and checked against its size and CRC before anyone may read it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/sevenzip_index.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// One entry's bytes; an LZMA or LZMA2 member gets a spool of its own.
Result<MemberSpan> sevenzip_open_member(const SevenZipIndex& index, const SharedFile& file, std::size_t entry);

// Several entries' bytes at once, one span per requested index in the order requested. Each
// folder involved is decoded once, its requested members spooled back to back into one spool
// they share. Nothing is decoded before every index has been checked; the first refusal fails
// the whole request.
Result<std::vector<MemberSpan>> sevenzip_gather_members(const SevenZipIndex& index, const SharedFile& file,
                                                        std::span<const std::size_t> entries);

}  // namespace kolvatine
