// Claimed files: the handle the library holds on a file is its claim. A reader's claim keeps
// writers out, a writer's keeps everyone out, and the claim lasts as long as the handle.
#pragma once

#include <string>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// Opens an existing regular file or block device under a claim, for reading, or for reading
// and writing; the open never waits on a FIFO or a device. Refusals: "cannot claim '{}' for
// {}: {}" (locked), "cannot open '{}' for {}: it is a {}, and a medium is held only by a
// regular file or a block device" (io), "cannot open '{}' for {}: {}" (io).
Result<SharedFile> open_claimed(const std::string& path, bool writable);

// Creates a file that must not exist, open for reading and writing, claimed by the writer.
// Refusals: "cannot create '{}': something is already there, and this library never overwrites
// a destination it did not create" (io), "cannot claim '{}': another process has the file
// open" (locked), "cannot create '{}': {}" (io).
Result<SharedFile> create_new_claimed(const std::string& path);

}  // namespace kolvatine
