// The filesystems on a virtual disk's content, as the container formats' identification reports
// them (sector 0 under the MBR scheme, then a FAT volume per region).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/filesystem_finding.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// `device` is the virtual disk, `length` its size; lines found are appended to `lines`.
Result<std::vector<FilesystemFinding>> identify_virtual_disk(Device& device, std::uint64_t length,
                                                             std::vector<std::string>& lines);

}  // namespace kolvatine
