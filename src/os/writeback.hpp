// Moving a file's written bytes toward storage while more are still being written, so that the
// flush at the end finds little left to do.
#pragma once

#include <cstdint>

#include "os/file_handle.hpp"

namespace kolvatine::os {

// Starts writing the range's dirty pages to storage and answers at once. A hint: durability
// still needs FileHandle::sync.
void start_writeback(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

}  // namespace kolvatine::os
