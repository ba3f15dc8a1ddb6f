// The name of a handle the caller opened, for location only: journal paths, backing-chain
// parents, archive names.
#pragma once

#include <optional>
#include <string>

#include "os/file_handle.hpp"

namespace kolvatine {

// The path the kernel records for the handle, answered only when that path names the very
// file the handle reaches (same device and inode); none otherwise, including for a file whose
// name was removed or replaced.
std::optional<std::string> recover_handle_name(const FileHandle& file);

}  // namespace kolvatine
