// Writing FAT12 and FAT16 volumes: files created, replaced, resized and written inside, and
// directories made with their missing parents.
//
// Each operation checks everything it can refuse (the path, the name, the slot, the free space,
// the device's reach) before its first write, so a refused call changes nothing. The writes
// themselves are many small device writes; on a medium they land in its write-back cache and
// stay there until a commit. A device failure part-way is returned as it is and leaves the
// writes already made in place. Write authority (a read-only or degraded medium) is the
// caller's to check.
#pragma once

#include <cstdint>
#include <span>

#include "filesystem/fat.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Creates the file or replaces its contents; the old clusters are freed first, so they count as
// available and are taken again first-fit.
Status fat_write_file(const FatVolume& volume, Device& device, PathComponents components,
                      std::span<const std::uint8_t> contents);

// Sets the file's size, creating it when absent. A shrink keeps the leading clusters, a grow
// appends zeroed ones; bytes between the old and the new size read as zeros.
Status fat_resize_file(const FatVolume& volume, Device& device, PathComponents components, std::uint64_t size);

// Overwrites bytes inside the file's current size.
Status fat_write_file_at(const FatVolume& volume, Device& device, PathComponents components, std::uint64_t offset,
                         std::span<const std::uint8_t> data);

// Makes the directory and every missing directory above it; one that exists already is fine.
Status fat_make_directory(const FatVolume& volume, Device& device, PathComponents components);

}  // namespace kolvatine
