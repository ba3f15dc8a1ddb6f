// Asking a file where it holds data, so that a caller can skip reading ranges that can only
// read as zeros.
#pragma once

#include <cstdint>

#include "os/file_handle.hpp"

namespace kolvatine::os {

// Whether [offset, offset + length) of the file, which must lie below its end, is wholly a
// hole: no byte of it was ever written, so it reads as zeros. Any doubt (a failed call, a file
// system that cannot tell holes apart) answers false; the descriptor's file position moves.
bool range_is_hole(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

}  // namespace kolvatine::os
