// A file a differencing image reads beneath it (a qcow2 backing file, a VDI parent), opened for
// reading only, and only when it is a regular file, under a reader's claim that lasts as long
// as the device. A FIFO, a device node or a directory named as one is refused before a byte is
// read from it, and naming a FIFO cannot hang the open.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "io/host_device.hpp"

namespace kolvatine {

// Whose chain opens the file: it decides the words of the not-regular refusal and the name of
// the device's structural form.
enum class BackingRole : std::uint8_t { Qcow2Backing, VdiParent };

// Refusals: "cannot open '{}' for reading: {}" (io); for a file that is not regular, "'{}' is
// not a regular file, and a backing file must be one" (qcow2) or "cannot open '{}' for reading:
// not a regular file" (VDI), both io; "cannot claim '{}' for reading: another process holds
// write access" (locked); "failed to stat '{}': {}" (io).
Result<std::unique_ptr<HostDevice>> open_backing_file(const std::string& path, BackingRole role);

inline Result<std::unique_ptr<HostDevice>> open_qcow2_parent_file(const std::string& path) {
  return open_backing_file(path, BackingRole::Qcow2Backing);
}
inline Result<std::unique_ptr<HostDevice>> open_vdi_parent_file(const std::string& path) {
  return open_backing_file(path, BackingRole::VdiParent);
}

}  // namespace kolvatine
