// A backing file of a qcow2 chain, opened for reading under a reader's claim. Only a regular
// file is taken: a FIFO, a device node or a directory named as a parent is refused before a
// byte is read from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/host_device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Opens `path` non-blocking (so that naming a FIFO cannot hang the open), checks that it is a
// regular file, takes a shared whole-file claim and measures it.
// Refusals: "cannot open '{}' for reading: {}" (io), "'{}' is not a regular file, and a backing
// file must be one" (io), "cannot claim '{}' for reading: another process holds write access"
// (locked).
Result<std::unique_ptr<HostDevice>> open_qcow2_parent_file(const std::string& path);

}  // namespace kolvatine
