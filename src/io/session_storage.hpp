// Private scratch files: cache spill slots, authored media, archive spools and flux layer
// backings keep their bytes in them.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// The name a session storage file takes: "kolvatine-session-{pid}-{n}.tmp".
std::string session_storage_name(std::uint64_t pid, std::uint64_t counter);

// Creates "kolvatine-session-{pid}-{n}.tmp" in the system temporary directory, new and readable
// only by its owner, and removes the name at once: the file is reachable only through the
// returned handle, disappears when its last holder closes it, and nothing is left behind even
// when the process dies. n is one process-wide counter, from 0, advanced on every attempt.
// Refusal: "cannot create session storage '{}': {}" (io).
Result<SharedFile> create_session_storage();

}  // namespace kolvatine
