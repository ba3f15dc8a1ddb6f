// Copying a run of one file into another inside the kernel, so that the bytes never pass
// through the library's memory.
#pragma once

#include <cstdint>

#include "os/file_handle.hpp"
#include "os/os_error.hpp"

namespace kolvatine::os {

// Copies `length` bytes of `from` at `from_offset` into `to` at `to_offset` and answers how many
// were copied: fewer than asked only where `from` ends first. Interrupted and short copies go
// on where they stopped; where the kernel cannot copy between these two files (another
// filesystem, no such call, a file kind it refuses) the rest is read and written in pieces.
OsResult<std::uint64_t> copy_file_run(const FileHandle& from, std::uint64_t from_offset, const FileHandle& to,
                                      std::uint64_t to_offset, std::uint64_t length);

}  // namespace kolvatine::os
