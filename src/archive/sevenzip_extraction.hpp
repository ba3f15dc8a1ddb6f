// Taking members out of a 7z archive: an empty member is an empty span, a member of a copy
// folder a span of the archive itself, and a member of an LZMA or LZMA2 folder is decoded
// into a private spool. Every member is checked against its CRC, where it states one, before
// anyone may read it: a decoded one as it is decoded, a stored one when it is first opened.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/member_crc.hpp"
#include "archive/sevenzip_index.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// One entry's bytes; an LZMA or LZMA2 member gets a spool of its own. `sums` keeps what the
// archive's stored members summed to.
Result<MemberSpan> sevenzip_open_member(const SevenZipIndex& index, const SharedFile& file, StoredMemberSums& sums,
                                        std::size_t entry);

// A stored member that states a CRC, read whole into `out` (its size) and checked on the way:
// true when done; false, with nothing done, for any other entry.
Result<bool> sevenzip_read_stored_member(const SevenZipIndex& index, const SharedFile& file, StoredMemberSums& sums,
                                         std::size_t entry, std::span<std::uint8_t> out);

// Several entries' bytes at once, one span per requested index in the order requested. Each
// folder involved is decoded once, its requested members spooled back to back into one spool
// they share. Nothing is read or decoded before every index has been checked; the first
// refusal fails the whole request.
Result<std::vector<MemberSpan>> sevenzip_gather_members(const SevenZipIndex& index, const SharedFile& file,
                                                        StoredMemberSums& sums, std::span<const std::size_t> entries);

}  // namespace kolvatine
